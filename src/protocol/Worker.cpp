#include "protocol/Worker.h"

#include <exception>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

DoneFlags::DoneFlags(int shares) : shares_(shares < 1 ? 1 : shares), flags_(new std::atomic<bool>[shares_]) {
  for (int i = 0; i < shares_; ++i) flags_[i] = false;
}

void DoneFlags::set(int index) {
  if (index >= 0 && index < shares_) flags_[index] = true;
}

bool DoneFlags::isSet(int index) const { return index >= 0 && index < shares_ && flags_[index].load(); }

bool DoneFlags::workersDone() const {
  for (int k = 1; k < shares_; ++k)
    if (!flags_[k].load()) return false;
  return true;
}

Worker::Worker(Job job, JobTicket ticket, std::shared_ptr<DoneFlags> done)
    : job_(std::move(job)), ticket_(ticket), done_(std::move(done)) {}

void Worker::run() {
  const int label = ticket_.label();
  try {
    job_(ticket_);
  } catch (const Exception& e) {
    VD_LOGF(5, "worker %d: %s", label, e.message().c_str());
  } catch (const std::exception& e) {
    VD_LOGF(5, "worker %d: %s", label, e.what());
  } catch (...) {
    VD_LOGF(5, "worker %d: %s", label, "unknown exception");
  }
  done_->set(ticket_.share);
  VD_LOGF(5, "worker %d ready", label);
}

MessageRelay::MessageRelay(size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void MessageRelay::push(std::string line) {
  std::lock_guard<std::mutex> g(mutex_);
  if (lines_.size() >= capacity_) {
    lines_.erase(lines_.begin());
    ++dropped_;
  }
  lines_.push_back(std::move(line));
}

std::vector<std::string> MessageRelay::take() {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  out.swap(lines_);
  return out;
}

size_t MessageRelay::dropped() const {
  std::lock_guard<std::mutex> g(mutex_);
  return dropped_;
}

std::string relayedMessage(const std::string& nameOrCode, int writerIndex, const std::string& text) {
  return nameOrCode + " W" + std::to_string(writerIndex) + " " + text;
}

void runParallelShares(int shares, int connectionNumber, const Worker::Job& job, std::chrono::milliseconds poll,
                       const std::function<void()>& waitStep) {
  auto done = std::make_shared<DoneFlags>(shares);
  for (int k = 1; k < done->shares(); ++k) {
    const JobTicket ticket = JobTicket::issue(connectionNumber, k);
    if (Thread::start(new Worker(job, ticket, done)) != 0) {
      // No thread, no share: its flag must not keep the handler waiting.
      VD_LOGF(1, "worker %d: cannot start thread", ticket.label());
      done->set(k);
    }
  }
  std::exception_ptr failure;
  try {
    job(JobTicket::issue(connectionNumber, 0));
  } catch (...) {
    failure = std::current_exception();
  }
  const bool waited = done->shares() > 1;
  while (!done->workersDone()) {
    if (waitStep) waitStep();
    std::this_thread::sleep_for(poll);
  }
  // What the last worker left for the client goes out before the reply.
  if (waited && waitStep) waitStep();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vd
