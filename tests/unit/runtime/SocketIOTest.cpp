// The one socket write path: whole blocks to a reading peer, the time-out
// for a peer that stops reading, a peer that went away (without SIGPIPE),
// and descriptors that are no sockets.
#include "runtime/SocketIO.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

// Reads everything from fd until its end, in a thread of its own.
class Drain {
 public:
  explicit Drain(int fd) : thread_([this, fd] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got_.append(buf, static_cast<size_t>(n));
    }) {}
  std::string wait() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

std::string block(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(WriteAll, Outcomes) {
  // The default action of SIGPIPE ends the process: no write may raise it.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  struct Case {
    const char* name;
    bool socket;          // a socket pair, else a pipe
    bool peerReads;       // a thread drains the other end
    bool peerGone;        // the other end is closed first
    bool closedFd;        // the written descriptor is closed first
    size_t size;
    int timeoutMillis;
    WriteOutcome want;
  } cases[] = {
      {"socket, small block", true, true, false, false, 100, 1000, WriteOutcome::done},
      {"socket, block beyond the buffers", true, true, false, false, 8 << 20, 5000, WriteOutcome::done},
      {"socket, no limit", true, true, false, false, 8 << 20, -1, WriteOutcome::done},
      {"pipe (no socket)", false, true, false, false, 1 << 20, 5000, WriteOutcome::done},
      {"socket, peer stops reading", true, false, false, false, 8 << 20, 300, WriteOutcome::timeout},
      {"pipe, peer stops reading", false, false, false, false, 8 << 20, 300, WriteOutcome::timeout},
      {"socket, peer gone", true, false, true, false, 100, 1000, WriteOutcome::failed},
      {"descriptor not open", true, false, false, true, 100, 1000, WriteOutcome::failed},
  };
  for (const Case& c : cases) {
    int fds[2];
    if (c.socket) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    } else {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      fds[0] = p[1];  // written
      fds[1] = p[0];  // read
    }
    if (c.peerGone) {
      ::close(fds[1]);
      fds[1] = -1;
    }
    if (c.closedFd) ::close(fds[0]);
    const std::string data = block(c.size);
    std::unique_ptr<Drain> drain;
    if (c.peerReads) drain = std::make_unique<Drain>(fds[1]);
    const auto start = Clock::now();
    WriteOutcome got = writeAll(fds[0], data, c.timeoutMillis, "WriteAll");
    const auto took = Clock::now() - start;
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.want)) << c.name;
    if (!c.closedFd) ::close(fds[0]);
    if (drain) {
      EXPECT_EQ(drain->wait(), data) << c.name;
    }
    if (c.want == WriteOutcome::timeout) {
      EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMillis)) << c.name;
      EXPECT_LT(took, std::chrono::milliseconds(c.timeoutMillis + 5000)) << c.name;
    }
    if (fds[1] >= 0) ::close(fds[1]);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
}

// A peer that reads a little now and then, never enough for the block: the
// time limit is for the whole block, not for each wait for room.
TEST(WriteAll, TimeLimitHoldsForTheWholeBlock) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char buf[16384];
    const auto until = Clock::now() + std::chrono::seconds(4);
    while (!stop.load() && Clock::now() < until) {
      if (::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string data = block(64 << 20);  // far more than 4 s of trickle
  const int limit = 400;
  const auto start = Clock::now();
  WriteOutcome got = writeAll(fds[0], data, limit, "WriteAll");
  const auto took = Clock::now() - start;
  stop.store(true);
  trickle.join();
  EXPECT_EQ(static_cast<int>(got), static_cast<int>(WriteOutcome::timeout));
  EXPECT_GE(took, std::chrono::milliseconds(limit));
  EXPECT_LT(took, std::chrono::milliseconds(limit + 1500));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(SetNoDelay, OnTcpOnlyAndItSticks) {
  int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(setNoDelay(tcp));
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  ::close(tcp);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_FALSE(setNoDelay(sv[0]));  // no TCP: refused, nothing else happens
  EXPECT_EQ(::write(sv[0], "x", 1), 1);
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace vd
