/*
 * Keeps integer IDs in order of arrival and lets a connection poll until its ID is near enough to
 * the head. The mutex is held for one queue call at a time, so ranks can change between two steps
 * of a wait.
 */
#include "store/Queue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

void Queue::push(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  // Positions therefore end at 999, and kNotQueued (1000) can never be a real rank.
  if (static_cast<int>(ids_.size()) >= kCapacity) throw Exception("too many users at the same time");
  ids_.push_back(id);
}

int Queue::rank(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  return it == ids_.end() ? kNotQueued : static_cast<int>(it - ids_.begin());
}

void Queue::remove(int id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = std::find(ids_.begin(), ids_.end(), id);
  if (it != ids_.end()) ids_.erase(it);
}

int Queue::head() {
  std::lock_guard<std::mutex> g(mutex_);
  return ids_.empty() ? kNotQueued : ids_.front();
}

int Queue::size() {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(ids_.size());
}

std::vector<int> Queue::ids() {
  std::lock_guard<std::mutex> g(mutex_);
  return ids_;
}

void QueueClient::sleepSeconds(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The ID must be queued beforehand: an absent one ranks 1000, which looks like a very long queue.
bool waitForTurn(Queue& queue, int target, int id, QueueClient& client) {
  VD_LOGF(2, "Server::waitForService %d", target);
  int r = queue.rank(id);
  bool cancelled = false;
  bool reported = false;
  int lastReported = 0;
  while (r > target) {
    // With target 0, rank 3 sends "rank 3", then nothing until the rank falls below 3.
    if (!reported || r < lastReported) {
      VD_LOGF(3, "Server::waitForService until %d now %d", target + 1, r + 1);
      client.sendMessage("HINT", "rank " + std::to_string(r - target));
      reported = true;
      lastReported = r;
    }
    if (client.isOffline()) {
      client.sleepSeconds(1);
    } else {
      client.sendWriterStatusReport();
      cancelled = client.filterCancel(client.inputReady(1));
    }
    r = queue.rank(id);
    // Ends the loop even after a cancel in the same step; the result is still true then.
    if (r <= target) break;
    if (cancelled) {
      VD_LOG(2, "Server::waitForService cancelled");
      return true;
    }
  }
  if (cancelled)
    VD_LOG(2, "Server::waitForService cancelled");
  else
    VD_LOGF(2, "Server::waitForService %d <= %d", r, target);
  return cancelled;
}

}  // namespace vd
