// The writer jobs of a protocol handler: burning the open session (in
// parallel shares on several writers), copying a CD and blanking. A job
// queues for a suitable writer, reserves it, asks for a medium and waits
// until an acceptable one is inserted, runs the tool drivers in their
// fixed order for every copy, releases the writer and records the outcome
// in the statistics files "sessions" and "CDinfos" (and "connects" at the
// end of a connection).
//
// A BurnJob lives for one command on the handler's thread; the parallel
// shares of burnSession run runBurnJob on Worker threads of the same
// handler and share the job's copy counters. Each share works on its own
// copy of the job options; the answers accepted during a wait (which
// filterCancel writes into the handler's options) reach every share under
// the job's answers lock.
#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "burn/BurnContext.h"
#include "protocol/JobTicket.h"
#include "store/Queue.h"

namespace vd {

class Server;
class Wakeup;
class WriterQueues;
class WriterReservation;

// The three process-wide locks of the jobs: the remaining-copies
// counters, the files "sessions"/"CDinfos" with the history and the error
// mail, and the file "connects". None is taken while another is held.
std::mutex& copiesLock();
std::mutex& sessionsLock();
std::mutex& statisticsLock();

// The start time of a handler's open session (newSession/openSession), 0
// before the first. Forgotten when the handler ends.
void setSessionStartTime(const Server& s, time_t t);
time_t sessionStartTime(const Server& s);
void forgetHandler(const Server& s);

// ---- statistics lines (pure) ----

// "%02d:%02d:%02d" of a duration taken as a time of day in UTC.
std::string formatDuration(long seconds);
// (current - remaining) x (sectorSize / 512) / 2 in 32-bit arithmetic, 0
// when remaining is not below current.
int writtenKilobytes(int blocksCurrent, int blocksRemaining, int sectorSize);
// One blank-separated field of a statistics line, whatever the text:
// blanks, tabs, line ends and other control characters become "_", an
// empty text "-". User names, results and project texts come from
// clients and tools; raw, they would add fields or forge whole lines that
// the status pages read back after a restart.
std::string statisticsField(const std::string& text);

struct SessionRecord {
  std::string now;           // "YYYYMMDD hh:mm:ss"
  std::string user;          // the handler's user name
  long waitSeconds = 0;      // burn start - session start
  long writeSeconds = 0;     // now - the writer's writing start
  long long bytes = 0;       // written kilobytes x 1024
  std::string letters;
  std::string result;        // "OK" or the failure message
  bool withProject = false;  // askForProjectInfo
  std::array<std::string, 4> project;
};
std::string sessionsLine(const SessionRecord& r);

struct MediumRecord {
  int manufacturerIndex = -2;
  int erasable = 0;
  int blocksTotal = 0, blocksCurrent = 0, blocksRemaining = 0;
  int writingSpeed = 1;
};
std::string cdinfosLine(const MediumRecord& m, const std::string& result);

std::string connectsLine(time_t start, const std::string& user, long durationSeconds,
                         unsigned int uploadedBytes);

// One line of the reservation template with its placeholders replaced
// (each only at its first occurrence; "CD-R(W)" only for DVD media).
std::string reservationLine(std::string line, int waitForCD, int writerNo,
                            const std::string& description, const std::string& medium);

// The lines of a template file as read with a 1024-byte buffer: a longer
// line comes in pieces; a last line without its line end is left out.
std::vector<std::string> templateLines(FILE* file);

// Appends the "connects" line of a handler that ends (the caller holds
// the statistics lock).
void writeConnectionRecord(Server& s);

// The handler seen by the waits of the queues and the store.
class HandlerClient : public QueueClient {
 public:
  // `answers`, when given, is held around every filterCancel (the job's
  // answers lock, see BurnJob).
  explicit HandlerClient(Server& s, std::mutex* answers = nullptr) : s_(s), answers_(answers) {}
  int connectionNumber() const override;
  void sendMessage(const std::string& name, const std::string& text) override;
  bool isOffline() const override;
  void sendWriterStatusReport() override;
  bool inputReady(int seconds) override;
  bool filterCancel(bool lineReady) override;

 private:
  Server& s_;
  std::mutex* answers_;
};

class BurnJob {
 public:
  explicit BurnJob(Server& s);

  // The three jobs; each sends its final reply "OK cdrecord success" or
  // throws the failure.
  void burnSession();
  void burnCopy();
  void blank(const std::string& mode);

  // One share of burnSession on its own copy of the job options: queue
  // under the share's ticket, reserve, burn copies, release.
  void runBurnJob(const JobTicket& ticket, JobOptions& options);

 private:
  void burnSessionJob();
  void burnCopyJob();
  void blankJob(const std::string& mode);
  // The context of one share: its messages go out through `channel`.
  BurnContext makeContext(JobOptions& options, Channel& channel);
  std::shared_ptr<WriterQueues> queues();
  int waitForCDMinutes() const;
  // The ticket, entered in the jobs registry's record of this job before
  // it joins any queue, so that the jobs view knows whose it is.
  JobTicket registered(const JobTicket& ticket);
  // Reserves the reservation's drive for this job (the jobs view follows);
  // returns its index.
  int reserve(WriterReservation& reservation);
  void burnCopies(BurnContext& ctx);
  // Whether the job's data disc gets a manifest: the client's setManifest,
  // else the station's `manifest` setting.
  bool wantsManifest() const;
  // Builds the manifest of a data session from the spool into a file of
  // the session directory (outside the image root) for every share and
  // copy of the job; nothing for other sessions.
  void prepareManifest();
  // filterCancel under the answers lock; then the answer fields of the
  // handler's options are copied into the share's own.
  bool filterAnswers(JobOptions& own, bool lineReady);
  void waitForMedium(BurnContext& ctx);
  // One step of the handler while its Workers still burn: their messages,
  // the writer-status report (protocol 5 and up; only with `report`), and
  // answers addressed to their writers.
  // `lineHeld` is set once a line stays read ahead for the command loop.
  void waitForWorkersStep(bool* lineHeld, bool report);
  // The handler's wait for its client during a medium wait step: true
  // when the client has data within `millis`. While Workers relay their
  // lines, each line is sent as soon as it comes, and the wait goes on.
  bool clientReadyRelaying(int millis);
  void requestMedium(BurnContext& ctx);
  // When a held writer goes back: the ejects a job owes (ejectOnDone after
  // every burn share, after a failed blanking; a failed copy ejects
  // whatever medium is in), the image file, the jobs view.
  enum class EjectRule { always, failedJob, failedCopy };
  void onWriterRelease(WriterReservation& writer, BurnContext& ctx, EjectRule rule,
                       bool clearImage);
  void clearImageFile(int index);
  // The caller holds the sessions lock; `writer` is the job's writer.
  void writeSessionRecord(const WriterStatus& writer, const JobOptions& o,
                          const std::string& letters, const std::string& result);
  // Whether a medium is in the held writer; failures count as none.
  bool mediumPresent(BurnContext& ctx);

  // The jobs registry's record of this job (status pages, monitoring).
  void registerJob(const char* kind);
  void publishTool(const std::string& tool);
  // Runs a whole job, recording its end (done, failed or cancelled).
  template <class F>
  void recorded(const char* kind, F body);

  Server& s_;
  HandlerClient client_;
  int jobId_ = 0;
  BurnSession session_;
  std::shared_ptr<WriterQueues> queues_;
  time_t burnStart_ = 0;
  std::string manifestFile_;    // "" = the disc gets no manifest
  std::string manifestDigest_;  // SHA-256 of the manifest file
  std::string manifestSource_;  // the folder verify compares with, "" = none
  int remainingCopies_ = 0;  // under copiesLock()
  int copyCounter_ = 0;      // under copiesLock()
  std::mutex runLogMutex_;
  // Signalled by the Workers' relayed lines and ends (a burn in shares
  // whose Workers report to the client; null otherwise). Only the
  // handler's own thread waits on it.
  std::shared_ptr<Wakeup> wake_;
  // Held around every filterCancel of the job and every read of the
  // fields it writes in the handler's options.
  std::mutex answersMutex_;
};

// The fields of the job options that an accepted answer during a wait
// changes (filterCancel), copied from one record into another.
void copyAnswers(const JobOptions& from, JobOptions& to);

}  // namespace vd
