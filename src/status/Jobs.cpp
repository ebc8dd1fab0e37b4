/*
 * Keeps a list of job records, from the start of each job until some time after its end, and
 * counts how jobs ended. start() hands out an id, the setters change the record with that id, and
 * finish() closes it. An id that is not in the list changes no record. One mutex guards the list
 * and the queues, and readers get copies. Old finished records are dropped on start() and
 * snapshot(), not by a timer.
 */
#include "status/Jobs.h"

#include <algorithm>

#include "status/WriterStatus.h"

namespace vd {

const char* phaseName(JobPhase phase) {
  switch (phase) {
    case JobPhase::kPreparing: return "preparing";
    case JobPhase::kQueued: return "queued";
    case JobPhase::kWaitingForMedium: return "waiting for medium";
    case JobPhase::kBlanking: return "blanking";
    case JobPhase::kCreatingImage: return "creating image";
    case JobPhase::kWriting: return "writing";
    case JobPhase::kFixating: return "fixating";
    case JobPhase::kVerifying: return "verifying";
    case JobPhase::kReading: return "reading";
    case JobPhase::kDone: return "done";
    case JobPhase::kFailed: return "failed";
    case JobPhase::kCancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn about a missing phase.
  return "preparing";
}

JobPhase phaseOfActivity(int activity) {
  switch (activity) {
    case kReserved: return JobPhase::kWaitingForMedium;
    case kBlanking: return JobPhase::kBlanking;
    case kCreatingImage: return JobPhase::kCreatingImage;
    case kWriting: return JobPhase::kWriting;
    case kFixating: return JobPhase::kFixating;
    case kVerifying: return JobPhase::kVerifying;
    case kReading: return JobPhase::kReading;
    default: return JobPhase::kPreparing;
  }
}

bool isFinished(JobPhase phase) {
  return phase == JobPhase::kDone || phase == JobPhase::kFailed || phase == JobPhase::kCancelled;
}

int JobsRegistry::start(JobRecord initial, time_t now) {
  std::lock_guard<std::mutex> g(mutex_);
  prune(now);
  // id, start and end are set here whatever the caller filled in; end == 0 marks the job as
  // unfinished.
  initial.id = nextId_++;
  initial.start = now;
  initial.end = 0;
  jobs_.push_back(std::move(initial));
  return jobs_.back().id;
}

// The caller must hold mutex_ and use the pointer only under that lock, since adding or erasing
// records can move them. Locking here would deadlock, as the callers already own the mutex.
JobRecord* JobsRegistry::find(int id) {
  for (JobRecord& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

void JobsRegistry::setPhase(int id, JobPhase phase) {
  std::lock_guard<std::mutex> g(mutex_);
  // A finished job keeps its result: a late phase change is ignored.
  if (JobRecord* j = find(id); j && j->end == 0) j->phase = phase;
}

void JobsRegistry::setTool(int id, const std::string& tool) {
  std::lock_guard<std::mutex> g(mutex_);
  if (JobRecord* j = find(id)) j->tool = tool;
}

void JobsRegistry::setManifest(int id, const std::string& digest) {
  std::lock_guard<std::mutex> g(mutex_);
  if (JobRecord* j = find(id)) j->manifest = digest;
}

void JobsRegistry::addQueueId(int id, int queueId) {
  std::lock_guard<std::mutex> g(mutex_);
  JobRecord* j = find(id);
  if (j && std::find(j->queueIds.begin(), j->queueIds.end(), queueId) == j->queueIds.end())
    j->queueIds.push_back(queueId);
}

// held lists the writers the job has now, used those it ever had: after hold 2, release 2, held is
// empty and used is {2}.
void JobsRegistry::holdWriter(int id, int writer) {
  std::lock_guard<std::mutex> g(mutex_);
  JobRecord* j = find(id);
  if (!j) return;
  if (std::find(j->held.begin(), j->held.end(), writer) == j->held.end()) j->held.push_back(writer);
  if (std::find(j->used.begin(), j->used.end(), writer) == j->used.end()) j->used.push_back(writer);
}

void JobsRegistry::releaseWriter(int id, int writer) {
  std::lock_guard<std::mutex> g(mutex_);
  if (JobRecord* j = find(id)) std::erase(j->held, writer);
}

void JobsRegistry::addWritten(int id, long long bytes) {
  // The total grows even when the record is no longer in the list.
  bytesWritten += bytes;
  std::lock_guard<std::mutex> g(mutex_);
  if (JobRecord* j = find(id)) j->writtenBytes += bytes;
}

void JobsRegistry::finish(int id, JobPhase result, const std::string& reason, time_t now) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    JobRecord* j = find(id);
    // Only the first finish() counts; a second one returns before the counters below, so a job is
    // not counted twice.
    if (!j || j->end != 0) return;
    j->phase = result;
    j->reason = reason;
    j->end = now;
    j->held.clear();
  }
  if (result == JobPhase::kDone)
    ++jobsDone;
  else if (result == JobPhase::kCancelled)
    ++jobsCancelled;
  else
    ++jobsFailed;
}

// Called with mutex_ held. Drops finished jobs older than kKeepSeconds, then the earliest started
// finished ones until kKeepFinished remain. Unfinished jobs stay, however old they are.
void JobsRegistry::prune(time_t now) {
  std::erase_if(jobs_, [now](const JobRecord& j) { return j.end != 0 && now - j.end > kKeepSeconds; });
  int finished = 0;
  for (const JobRecord& j : jobs_) finished += j.end != 0;
  // jobs_ is in start order; the oldest finished go first
  for (auto it = jobs_.begin(); finished > kKeepFinished && it != jobs_.end();) {
    if (it->end != 0) {
      it = jobs_.erase(it);
      --finished;
    } else {
      ++it;
    }
  }
}

std::vector<JobRecord> JobsRegistry::snapshot(time_t now) {
  std::lock_guard<std::mutex> g(mutex_);
  prune(now);
  return jobs_;
}

// Does not prune, so expired records can still appear.
std::vector<JobRecord> JobsRegistry::snapshotAll() const {
  std::lock_guard<std::mutex> g(mutex_);
  return jobs_;
}

void JobsRegistry::setQueues(std::vector<std::vector<int>> queues) {
  std::lock_guard<std::mutex> g(mutex_);
  queues_ = std::move(queues);
}

std::vector<std::vector<int>> JobsRegistry::queues() const {
  std::lock_guard<std::mutex> g(mutex_);
  return queues_;
}

// nextId_ is not reset, so an id from before the call cannot match a newer job.
void JobsRegistry::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  jobs_.clear();
  queues_.clear();
  jobsDone = jobsFailed = jobsCancelled = 0;
  bytesWritten = 0;
  reloadErrors = 0;
}

JobsRegistry& jobs() {
  static JobsRegistry registry;
  return registry;
}

// The lowest zero-based position of any of the ids in any queue, or -1 when none is queued. With
// queues {7, 4} and {4, 9}, id 4 is found at 1 and then at 0, so the rank is 0.
int queueRank(const std::vector<std::vector<int>>& queues, const std::vector<int>& ids) {
  int best = -1;
  for (const auto& q : queues)
    for (size_t pos = 0; pos < q.size(); ++pos)
      if (std::find(ids.begin(), ids.end(), q[pos]) != ids.end() &&
          (best < 0 || static_cast<int>(pos) < best))
        best = static_cast<int>(pos);
  return best;
}

}  // namespace vd
