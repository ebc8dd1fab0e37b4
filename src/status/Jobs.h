// The jobs registry: one record per writer job (burn, copy, blank) with
// who asked for it, what it writes, which writers it holds and how it
// ended. The burn code writes it; the jobs view, /status.json and /metrics
// read copies of it. Finished jobs stay for a while (kKeepSeconds, at most
// kKeepFinished of them) so that an administrator sees why they ended.
//
// Any thread may call every operation. Records sit behind one small lock
// held only to copy or change a record (never while rendering); the
// counters are atomic words read without it.
#pragma once

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace vd {

enum class JobPhase {
  kPreparing, kQueued, kWaitingForMedium, kBlanking, kCreatingImage,
  kWriting, kFixating, kVerifying, kReading, kDone, kFailed, kCancelled
};

// The word of a phase in the jobs view and in /status.json ("queued",
// "waiting for medium", ...).
const char* phaseName(JobPhase phase);
// The phase a writer status activity stands for (reserved: waiting for a
// medium); kPreparing for free or unknown codes.
JobPhase phaseOfActivity(int activity);
bool isFinished(JobPhase phase);

struct JobRecord {
  int id = 0;
  std::string kind;     // "burn", "copy", "blank"
  std::string user;     // the handler's user name
  std::string host;     // the client's address
  std::string volume;   // volume ID or project label
  std::string medium;   // the medium asked for
  std::string tool;     // the writing tool that runs now or ran last
  std::string reason;   // why a failed or cancelled job ended
  std::string manifest; // SHA-256 of the disc's manifest file, "" = none
  JobPhase phase = JobPhase::kPreparing;  // the phase the job itself set
  std::vector<int> queueIds;  // IDs the job queued under
  std::vector<int> held;      // writer indexes held now
  std::vector<int> used;      // every writer index it held
  long long uploadedBytes = 0;
  long long writtenBytes = 0;  // by the copies that ended well
  int copies = 1;
  time_t start = 0;
  time_t end = 0;  // 0 while running
};

class JobsRegistry {
 public:
  static constexpr int kKeepSeconds = 30 * 60;
  static constexpr int kKeepFinished = 50;

  // Registers a running job; returns its ID (1, 2, ...).
  int start(JobRecord initial, time_t now = ::time(nullptr));
  void setPhase(int id, JobPhase phase);
  void setTool(int id, const std::string& tool);
  void setManifest(int id, const std::string& digest);
  void addQueueId(int id, int queueId);
  void holdWriter(int id, int writer);
  void releaseWriter(int id, int writer);
  void addWritten(int id, long long bytes);
  // Ends the job: kDone, kFailed or kCancelled with its reason; counts it
  // in the counters by result.
  void finish(int id, JobPhase result, const std::string& reason,
              time_t now = ::time(nullptr));

  // Copies of the records, oldest first, after dropping finished jobs
  // older than kKeepSeconds or beyond the newest kKeepFinished.
  std::vector<JobRecord> snapshot(time_t now = ::time(nullptr));
  std::vector<JobRecord> snapshotAll() const;  // without dropping

  // The writer queues as they are now (queue per writer, IDs in order),
  // published by the queues after every change.
  void setQueues(std::vector<std::vector<int>> queues);
  std::vector<std::vector<int>> queues() const;

  // Counters since start.
  std::atomic<long long> jobsDone{0}, jobsFailed{0}, jobsCancelled{0};
  std::atomic<long long> bytesWritten{0};
  std::atomic<long long> reloadErrors{0};

  void clear();  // tests

 private:
  void prune(time_t now);  // caller holds mutex_
  JobRecord* find(int id);  // caller holds mutex_

  mutable std::mutex mutex_;
  std::vector<JobRecord> jobs_;
  std::vector<std::vector<int>> queues_;
  int nextId_ = 1;
};

// The process-wide registry.
JobsRegistry& jobs();

// The best 0-based rank of any of `ids` over `queues`, -1 when none of
// them is queued.
int queueRank(const std::vector<std::vector<int>>& queues, const std::vector<int>& ids);

}  // namespace vd
