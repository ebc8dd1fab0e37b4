// The parallel shares of a burn job with several copies: the handler does
// share 0 itself and starts one detached Worker thread per further share;
// each share sets its done flag when it ends, and the handler waits for
// all flags before it sends its final reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "runtime/Thread.h"

namespace vd {

// One flag per share, index = ID mod 100; set once the share has ended.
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

// A thread that runs one share (job(id)) on behalf of a protocol handler
// and deletes itself afterwards. An escaping Exception is logged and
// dropped; the done flag is set in every case.
class Worker : public Thread {
 public:
  using Job = std::function<void(int id)>;

  Worker(Job job, int id, std::shared_ptr<DoneFlags> done);
  void run() override;
  int id() const { return id_; }

 private:
  Job job_;
  int id_;
  std::shared_ptr<DoneFlags> done_;
};

// Runs job(connection x 100 + k) for k = 1 ... shares-1 in Workers and for
// k = 0 in the calling thread, then waits (polling every `poll`) until
// every worker's flag is set and passes the own share's failure on.
// Fewer than 1 share counts as 1.
void runParallelShares(int shares, int connectionNumber, const Worker::Job& job,
                       std::chrono::milliseconds poll = std::chrono::seconds(1));

}  // namespace vd
