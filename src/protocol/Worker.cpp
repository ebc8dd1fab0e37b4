/*
 * Runs the shares of one job side by side and lets the calling thread sleep until the others end.
 * runParallelShares starts a Worker per further share, runs share 0 itself, then alternates timed
 * steps with sleeps on the Wakeup. A Worker's end reaches it through DoneFlags, which stores the
 * flag and then signals that Wakeup; MessageRelay likewise queues a line before signalling. State
 * is always changed before the signal, so a woken thread finds it.
 */
#include "protocol/Worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) VD_LOGF(1, "Wakeup: no eventfd (%d), waits sleep their full time", errno);
}

Wakeup::~Wakeup() {
  if (fd_ >= 0) ::close(fd_);
}

void Wakeup::signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd_, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
  // EAGAIN: the counter is full, so the wait is signalled anyway
}

Wakeup::Woken Wakeup::wait(std::chrono::milliseconds timeout, int inputFd) {
  struct pollfd p[2];
  nfds_t n = 0;
  if (fd_ >= 0) p[n++] = {fd_, POLLIN, 0};
  // The input's slot depends on the eventfd: 1 when there is one, 0 when its creation failed.
  const nfds_t input = n;
  if (inputFd >= 0) p[n++] = {inputFd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Recomputed from the fixed deadline on each pass, so a poll interrupted by EINTR does not
    // lengthen the wait.
    const int millis = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    const int r = ::poll(n > 0 ? p : nullptr, n, millis);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Woken::timeout;
    if (fd_ >= 0 && (p[0].revents & POLLIN)) {
      // One read resets the counter to zero, so three signals sent before the wait give a single
      // wake-up; the waiter must check all state, not count wake-ups.
      uint64_t count;
      while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
      return Woken::signal;
    }
    // Any event bit counts, so a hang-up or error on the descriptor also ends the wait as input.
    if (inputFd >= 0 && p[input].revents != 0) return Woken::input;
    if (millis == 0) return Woken::timeout;
  }
}

DoneFlags::DoneFlags(int shares, std::shared_ptr<Wakeup> wake)
    : shares_(shares < 1 ? 1 : shares), flags_(new std::atomic<bool>[shares_]), wake_(std::move(wake)) {
  for (int i = 0; i < shares_; ++i) flags_[i] = false;
}

void DoneFlags::set(int index) {
  if (index >= 0 && index < shares_) flags_[index] = true;
  if (wake_) wake_->signal();
}

bool DoneFlags::isSet(int index) const { return index >= 0 && index < shares_ && flags_[index].load(); }

bool DoneFlags::workersDone() const {
  // Starts at 1 because share 0 runs in the waiting thread; with one share the result is true at
  // once.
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

MessageRelay::MessageRelay(size_t capacity, std::shared_ptr<Wakeup> wake)
    : capacity_(capacity < 1 ? 1 : capacity), wake_(std::move(wake)) {}

void MessageRelay::push(std::string line) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // With capacity 2 and lines a, b held, pushing c leaves b, c and counts one drop.
    if (lines_.size() >= capacity_) {
      lines_.erase(lines_.begin());
      ++dropped_;
    }
    lines_.push_back(std::move(line));
  }
  if (wake_) wake_->signal();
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
                       const std::function<void()>& waitStep, const ShareWaitEvents& events) {
  std::shared_ptr<Wakeup> wake = events.wake ? events.wake : std::make_shared<Wakeup>();
  auto done = std::make_shared<DoneFlags>(shares, wake);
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
    // Kept until the workers have ended; rethrowing here would return to the caller while they
    // still run.
    failure = std::current_exception();
  }
  const bool waited = done->shares() > 1;
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextStep = Clock::now();
  while (!done->workersDone()) {
    if (Clock::now() >= nextStep) {
      if (waitStep) waitStep();
      nextStep = Clock::now() + poll;
      continue;  // a flag may have been set meanwhile
    }
    // A wake-up does not move the next step: with a poll of 1000 ms and a signal after 300 ms, the
    // next sleep lasts at most 700 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextStep - Clock::now());
    const int fd = events.inputFd ? events.inputFd() : -1;
    const Wakeup::Woken woken = wake->wait(left.count() > 0 ? left : std::chrono::milliseconds(0), fd);
    // Skipped once the last flag is set, as the closing waitStep follows directly.
    if (woken != Wakeup::Woken::timeout && events.onWake && !done->workersDone()) events.onWake();
  }
  // What the last worker left for the client goes out before the reply.
  if (waited && waitStep) waitStep();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vd
