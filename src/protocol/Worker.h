// The parallel shares of a burn job with several copies: the handler does
// share 0 itself and starts one detached Worker thread per further share;
// each share sets its done flag when it ends, and the handler waits for
// all flags before it sends its final reply.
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

// One flag per share, index = the share's number; set once the share has
// ended.
class DoneFlags {
 public:
  explicit DoneFlags(int shares);
  int shares() const { return shares_; }
  void set(int index);
  bool isSet(int index) const;
  // Flags 1 ... shares-1 (the workers' shares) are all set.
  bool workersDone() const;

 private:
  int shares_;
  std::unique_ptr<std::atomic<bool>[]> flags_;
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
// its wait steps and before its own messages. Order is kept; when the
// handler cannot send for long, the oldest lines make room (at most
// `capacity` are kept).
class MessageRelay {
 public:
  explicit MessageRelay(size_t capacity = 1000);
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
};

// The wire text of a Worker's message as the client reads it: the
// writer's index after the name or code, so that a client can tell the
// writers apart: "INFO W1 Please insert ...", "902 W1 medium is blank -> eject".
std::string relayedMessage(const std::string& nameOrCode, int writerIndex, const std::string& text);

// Runs job(ticket of share k of the connection) for k = 1 ... shares-1 in
// Workers and for k = 0 in the calling thread, then waits (polling every `poll`) until
// every worker's flag is set and passes the own share's failure on.
// `waitStep`, when given, runs in the calling thread once per poll while
// it waits and once more after the last worker has ended. Fewer than 1
// share counts as 1.
void runParallelShares(int shares, int connectionNumber, const Worker::Job& job,
                       std::chrono::milliseconds poll = std::chrono::seconds(1),
                       const std::function<void()>& waitStep = nullptr);

}  // namespace vd
