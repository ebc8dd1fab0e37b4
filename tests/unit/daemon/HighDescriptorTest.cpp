// The connection plumbing on descriptors numbered above 1024, as a daemon
// with a raised descriptor limit serving many connections gets them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>

#include "../runtime/HighDescriptors.h"
#include "daemon/InputStream.h"
#include "daemon/PrintWriter.h"
#include "daemon/Socket.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;

long millisSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using HighConnection = test::HighConnection;

TEST_F(HighConnection, InputStreamAvailableKeepsItsTimeOut) {
  InputStream in(ours);
  Clock::time_point start = Clock::now();
  EXPECT_FALSE(in.available(300));  // silent peer
  EXPECT_GE(millisSince(start), 290);
  ASSERT_EQ(::write(peer, "ab", 2), 2);
  start = Clock::now();
  EXPECT_TRUE(in.available(5000));
  EXPECT_LT(millisSince(start), 1000);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_TRUE(in.available(0));  // buffered
  EXPECT_EQ(in.read(), 'b');
  EXPECT_FALSE(in.available(50));
  ::shutdown(peer, SHUT_WR);
  EXPECT_TRUE(in.available(5000));  // end of input counts as ready
  EXPECT_EQ(in.read(), -1);
}

TEST_F(HighConnection, PrintWriterWritesAndTimesOut) {
  // The writer works on a duplicate: keep the low numbers taken so that
  // the duplicate is above 1024 as well.
  test::LowDescriptorsTaken low(test::kHighFd + 10);
  ASSERT_TRUE(low.reached());
  PrintWriter w(ours, 1);
  ASSERT_GE(w.fd(), 1024);
  w.write("hello");
  char buf[16];
  ASSERT_EQ(::read(peer, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  Clock::time_point start = Clock::now();
  try {
    w.write(big);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  EXPECT_GE(millisSince(start), 900);
}

TEST_F(HighConnection, SocketCloseDrainsAndCloses) {
  ASSERT_EQ(::write(peer, "unread", 6), 6);
  ::shutdown(peer, SHUT_WR);
  Clock::time_point start = Clock::now();
  { Socket s(ours); }
  EXPECT_LT(millisSince(start), 5000);  // the drain saw the end, no 10 s wait
  EXPECT_EQ(::fcntl(ours, F_GETFD), -1);
  ours = -1;
  char c;
  EXPECT_EQ(::read(peer, &c, 1), 0);  // the peer sees the end
}

}  // namespace
}  // namespace vd
