// The parallel shares of a burn job with several copies: the handler does
// share 0 itself and starts one detached Worker thread per further share;
// each share sets its done flag when it ends, and the handler waits for
// all flags before it sends its final reply. The handler's thread sleeps
// on the job's Wakeup, which the shares' ends and messages signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/JobTicket.h"
#include "runtime/Thread.h"

namespace vd {

// An event one handler's thread sleeps on while other threads work for
// it: signalled by any thread, it ends the handler's current wait at once
// (or the next one, when it is not waiting yet). Built on an eventfd, so
// that the same wait can also watch the client's connection.
class Wakeup {
 public:
  enum class Woken { signal, input, timeout };

  Wakeup();
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void signal();
  // Waits at most `timeout` for a signal (which it consumes) or, when
  // `inputFd` is 0 or more, for that descriptor to become readable. A
  // signal wins when both are there.
  Woken wait(std::chrono::milliseconds timeout, int inputFd = -1);

 private:
  int fd_;
};

// One flag per share, index = the share's number; set once the share has
// ended.
class DoneFlags {
 public:
  // `wake`, when given, is signalled whenever a flag is set.
  explicit DoneFlags(int shares, std::shared_ptr<Wakeup> wake = nullptr);
  int shares() const { return shares_; }
  void set(int index);
  bool isSet(int index) const;
  // Flags 1 ... shares-1 (the workers' shares) are all set.
  bool workersDone() const;

 private:
  int shares_;
  std::unique_ptr<std::atomic<bool>[]> flags_;
  std::shared_ptr<Wakeup> wake_;
};

// A thread that runs one share (job(ticket)) on behalf of a protocol
// handler and deletes itself afterwards. An escaping Exception is logged
// (under the ticket's label) and dropped; the share's done flag is set in
// every case.
class Worker : public Thread {
 public:
  using Job = std::function<void(const JobTicket& ticket)>;

  Worker(Job job, JobTicket ticket, std::shared_ptr<DoneFlags> done);
  void run() override;
  const JobTicket& ticket() const { return ticket_; }

 private:
  Job job_;
  JobTicket ticket_;
  std::shared_ptr<DoneFlags> done_;
};

// The lines that the Workers of one handler have for its client. Only the
// handler's own thread writes to the connection, so a Worker appends its
// lines here (any thread) and the handler's thread takes and sends them at
// its wait steps and before its own messages; `wake`, when given, is
// signalled with every line, so that a waiting handler sends it at once.
// Order is kept; when the handler cannot send for long, the oldest lines
// make room (at most `capacity` are kept).
class MessageRelay {
 public:
  explicit MessageRelay(size_t capacity = 1000, std::shared_ptr<Wakeup> wake = nullptr);
  void push(std::string line);
  // Every pending line, oldest first; the relay is empty afterwards.
  std::vector<std::string> take();
  // Lines dropped so far because the relay was full.
  size_t dropped() const;

 private:
  mutable std::mutex mutex_;
  size_t capacity_;
  std::vector<std::string> lines_;
  size_t dropped_ = 0;
  std::shared_ptr<Wakeup> wake_;
};

// The wire text of a Worker's message as the client reads it: the
// writer's index after the name or code, so that a client can tell the
// writers apart: "INFO W1 Please insert ...", "902 W1 medium is blank -> eject".
std::string relayedMessage(const std::string& nameOrCode, int writerIndex, const std::string& text);

// What the calling thread of runParallelShares does while it waits for the
// workers, all optional: `wake` is the job's event (the shares' messages
// signal it; the done flags signal it too); `inputFd` gives the
// descriptor whose data also end a pause (-1: none now); `onWake` runs
// when a pause ended early by a signal or input.
struct ShareWaitEvents {
  std::shared_ptr<Wakeup> wake;
  std::function<int()> inputFd;
  std::function<void()> onWake;
};

// Runs job(ticket of share k of the connection) for k = 1 ... shares-1 in
// Workers and for k = 0 in the calling thread, then waits until every
// worker's flag is set and passes the own share's failure on. The wait
// ends as soon as the last flag is set. `waitStep`, when given, runs in
// the calling thread once per `poll` while it waits (`poll` is the
// longest pause between two steps) and once more after the last worker
// has ended. Fewer than 1 share counts as 1.
void runParallelShares(int shares, int connectionNumber, const Worker::Job& job,
                       std::chrono::milliseconds poll = std::chrono::seconds(1),
                       const std::function<void()>& waitStep = nullptr,
                       const ShareWaitEvents& events = {});

}  // namespace vd
