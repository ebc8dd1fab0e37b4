// Waiting on descriptors numbered above 1024, which an fd_set cannot hold.
#include "runtime/FdWait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "HighDescriptors.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the wall clock cannot disturb it. Fractions are cut
// off: 199.9 ms count as 199.
long millisSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A pipe whose ends are moved to kHighFd (read) and kHighFd + 1 (write).
class HighPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns before a pipe exists; in and out are then still -1, and TearDown closes
    // nothing.
    if (!limit.reason().empty()) GTEST_SKIP() << limit.reason();
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    in = test::moveDescriptor(p[0], test::kHighFd);
    out = test::moveDescriptor(p[1], test::kHighFd + 1);
    ASSERT_EQ(in, test::kHighFd);
    ASSERT_EQ(out, test::kHighFd + 1);
  }
  void TearDown() override {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
  test::DescriptorLimit limit;
  int in = -1, out = -1;
};

TEST_F(HighPipe, ReadableWaitsForDataThenForTheEnd) {
  Clock::time_point start = Clock::now();
  EXPECT_EQ(waitReadable(in, 200), 0);  // nothing yet: the full time-out
  EXPECT_GE(millisSince(start), 190);
  ASSERT_EQ(::write(out, "x", 1), 1);
  start = Clock::now();
  EXPECT_EQ(waitReadable(in, 5000), 1);
  EXPECT_LT(millisSince(start), 1000);  // at once, not after the time-out
  char c;
  ASSERT_EQ(::read(in, &c, 1), 1);
  // The byte is read and the write end is still open, so there is neither data nor end of input to
  // report.
  EXPECT_EQ(waitReadable(in, 0), 0);
  ::close(out);
  // -1 keeps TearDown from closing this number a second time.
  out = -1;
  EXPECT_EQ(waitReadable(in, 5000), 1);  // end of input counts as readable
}

TEST_F(HighPipe, WritableUntilThePipeIsFull) {
  EXPECT_EQ(waitWritable(out, 0), 1);
  std::string block(1 << 16, 'x');
  // Without O_NONBLOCK the loop below would hang on the full pipe instead of ending with a failed
  // write.
  ASSERT_EQ(::fcntl(out, F_SETFL, O_NONBLOCK), 0);
  while (::write(out, block.data(), block.size()) > 0) {
  }
  Clock::time_point start = Clock::now();
  EXPECT_EQ(waitWritable(out, 200), 0);
  EXPECT_GE(millisSince(start), 190);
}

TEST_F(HighPipe, TellsWhichDescriptorIsReady) {
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  int other = test::moveDescriptor(q[0], test::kHighFd + 20);
  ASSERT_EQ(other, test::kHighFd + 20);
  ASSERT_EQ(::write(q[1], "y", 1), 1);
  struct pollfd fds[2];
  fds[0].fd = in;
  fds[0].events = POLLIN;
  fds[1].fd = other;
  fds[1].events = POLLIN;
  EXPECT_EQ(pollFds(fds, 2, 5000), 1);
  EXPECT_FALSE(isReady(fds[0]));
  EXPECT_TRUE(isReady(fds[1]));
  ::close(other);
  ::close(q[1]);
}

TEST_F(HighPipe, ClosedDescriptorFailsWithBadFileNumber) {
  int closed = test::kHighFd + 30;
  ASSERT_LT(::fcntl(closed, F_GETFD), 0);
  errno = 0;
  EXPECT_EQ(waitReadable(closed, 1000), -1);
  EXPECT_EQ(errno, EBADF);
  // poll() itself marks a closed descriptor with POLLNVAL and counts it as ready. pollFds has to
  // turn that into -1 with EBADF, even when an open, idle descriptor stands beside it.
  struct pollfd fds[2];
  fds[0].fd = in;
  fds[0].events = POLLIN;
  fds[1].fd = closed;
  fds[1].events = POLLIN;
  errno = 0;
  EXPECT_EQ(pollFds(fds, 2, 1000), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SecondsAsMillis, StaysWithinAnInt) {
  EXPECT_EQ(secondsAsMillis(60), 60000);
  EXPECT_EQ(secondsAsMillis(0), 0);
  // 3000000 s are 3000000000 ms, above INT_MAX (2147483647), so the result is held there. -1 stays
  // -1 and does not become -1000.
  EXPECT_EQ(secondsAsMillis(3000000), INT_MAX);
  EXPECT_EQ(secondsAsMillis(-1), -1);
}

}  // namespace
}  // namespace vd
