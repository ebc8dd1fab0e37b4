// Test support: descriptors numbered above what an fd_set can hold (1024),
// as a daemon with a raised descriptor limit gets them under load.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vd::test {

// The descriptor numbers the tests move their pipes and sockets to.
constexpr int kHighFd = 1500;
constexpr int kHighFdLimit = 1600;  // soft limit wanted for them

// Raises the soft descriptor limit to `wanted` (at most the hard limit)
// while it lives. `reason()` is empty when the limit was reached, else why
// the test has to be skipped.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted = kHighFdLimit) {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) {
      reason_ = "getrlimit(RLIMIT_NOFILE) failed";
      return;
    }
    if (old_.rlim_cur != RLIM_INFINITY && old_.rlim_cur >= wanted) return;
    if (old_.rlim_max != RLIM_INFINITY && old_.rlim_max < wanted) {
      reason_ = "the hard descriptor limit " + std::to_string(old_.rlim_max) + " is below " +
                std::to_string(wanted) + ": descriptors above 1024 cannot be tested";
      return;
    }
    struct rlimit raised = old_;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      reason_ = "setrlimit(RLIMIT_NOFILE) to " + std::to_string(wanted) + " failed";
      return;
    }
    restore_ = true;
  }
  ~DescriptorLimit() {
    if (restore_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  const std::string& reason() const { return reason_; }

 private:
  struct rlimit old_ {};
  bool restore_ = false;
  std::string reason_;
};

// Moves `fd` to the number `target` (which must be free); returns target,
// or -1 when that failed (fd is then left as it was).
inline int moveDescriptor(int fd, int target) {
  if (fcntl(target, F_GETFD) >= 0) return -1;  // taken: do not clobber it
  if (dup2(fd, target) != target) return -1;
  close(fd);
  return target;
}

// Holds every free descriptor below `floor` while it lives, so that the
// pipes the code under test opens itself get numbers from `floor` up.
class LowDescriptorsTaken {
 public:
  explicit LowDescriptorsTaken(int floor) {
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      if (fd >= floor) {
        close(fd);
        reached_ = true;
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~LowDescriptorsTaken() {
    for (int fd : fds_) close(fd);
  }
  LowDescriptorsTaken(const LowDescriptorsTaken&) = delete;
  LowDescriptorsTaken& operator=(const LowDescriptorsTaken&) = delete;

  // Whether the next descriptor opened is numbered `floor` or higher.
  bool reached() const { return reached_; }

 private:
  std::vector<int> fds_;
  bool reached_ = false;
};

// A connected socket pair, our end moved to kHighFd; skipped when the
// descriptor limit cannot be raised.
class HighConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!limit.reason().empty()) GTEST_SKIP() << limit.reason();
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer = sv[1];
    ours = moveDescriptor(sv[0], kHighFd);
    ASSERT_EQ(ours, kHighFd);
  }
  void TearDown() override {
    if (ours >= 0) ::close(ours);
    if (peer >= 0) ::close(peer);
  }
  DescriptorLimit limit;
  int ours = -1, peer = -1;
};

}  // namespace vd::test
