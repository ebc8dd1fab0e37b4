// The web side's descriptor source and sink on descriptors numbered above
// 1024, as a daemon with a raised descriptor limit gets them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "../runtime/HighDescriptors.h"
#include "runtime/Exception.h"
#include "web/ByteIO.h"

namespace vd {
namespace {

using HighWebConnection = test::HighConnection;

TEST_F(HighWebConnection, SourceReadsTheRequestBytes) {
  ASSERT_EQ(::write(peer, "GET /", 5), 5);
  ::shutdown(peer, SHUT_WR);
  FdByteSource in(ours);
  std::string got;
  int c;
  while ((c = in.read()) >= 0) got += static_cast<char>(c);
  EXPECT_EQ(got, "GET /");
}

TEST_F(HighWebConnection, SinkWritesAndTimesOut) {
  FdSink out(ours, 1);
  out.write(std::string("HTTP/1.0 200 OK\r\n"));
  char buf[64];
  ssize_t n = ::read(peer, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.0 200 OK\r\n");

  // The socket stays blocking: a peer that stops reading must still end
  // the write with the time-out, not hang it in send().
  std::string big(8 << 20, 'x');
  auto start = std::chrono::steady_clock::now();
  try {
    out.write(big);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace vd
