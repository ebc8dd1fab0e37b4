// The connection plumbing: InputStream's read, mark and reset, available;
// PrintWriter's time-out; Socket's hand-over and ListenSocket's bind retry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "daemon/InputStream.h"
#include "daemon/PrintWriter.h"
#include "daemon/Socket.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {
namespace {

// A pipe holding `data`, then closed for writing.
class PipeInput {
 public:
  explicit PipeInput(const std::string& data, bool close = true) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    if (close) closeWriter();
  }
  ~PipeInput() {
    ::close(fds_[0]);
    closeWriter();
  }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

TEST(InputStream, ReadsSignedBytesThenEndOfInput) {
  PipeInput p(std::string("a\x80\xff", 3));
  InputStream in(p.fd());
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.read(), -128);
  EXPECT_EQ(in.read(), -1);  // 0xFF widened from a signed byte
  EXPECT_EQ(in.read(), -1);
  EXPECT_EQ(in.read(), -1);  // stays at the end
}

TEST(InputStream, UnsignedReadTellsByteFFFromEnd) {
  PipeInput p(std::string("\xff", 1));
  InputStream in(p.fd());
  EXPECT_EQ(in.readUnsigned(), 0xFF);
  EXPECT_EQ(in.readUnsigned(), -1);
}

TEST(InputStream, MarkOneResetAfterOneAndAfterTwo) {
  PipeInput p("abcdef");
  InputStream in(p.fd());
  in.mark(1);
  EXPECT_EQ(in.read(), 'a');
  EXPECT_EQ(in.reset(), 1);
  EXPECT_EQ(in.read(), 'a');  // stepped back
  in.mark(1);
  EXPECT_EQ(in.read(), 'b');
  EXPECT_EQ(in.read(), 'c');
  EXPECT_EQ(in.reset(), 2);   // past the limit: mark dropped, position kept
  EXPECT_EQ(in.read(), 'd');
  EXPECT_EQ(in.reset(), 0);   // no mark any more
  EXPECT_EQ(in.read(), 'e');
}

TEST(InputStream, MarkSurvivesARefillAcrossTheBufferEnd) {
  // A tiny buffer: the marked bytes must be moved down on refill.
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>('A' + i % 26);
  PipeInput p(data);
  InputStream in(p.fd(), 16);
  for (int i = 0; i < 10; ++i) in.read();
  in.mark(100);  // grows the buffer to 1124 bytes
  EXPECT_EQ(in.capacity(), 1124);
  std::string first;
  for (int i = 0; i < 100; ++i) first += static_cast<char>(in.read());
  EXPECT_EQ(in.reset(), 100);
  std::string again;
  for (int i = 0; i < 100; ++i) again += static_cast<char>(in.read());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, data.substr(10, 100));
  // Every byte arrives once and in order afterwards.
  std::string rest;
  int c;
  while ((c = in.readUnsigned()) >= 0) rest += static_cast<char>(c);
  EXPECT_EQ(rest, data.substr(110));
}

TEST(InputStream, AvailableDoesNotConsume) {
  PipeInput p("x", false);
  InputStream in(p.fd());
  EXPECT_TRUE(in.available(1000));
  EXPECT_EQ(in.read(), 'x');
  EXPECT_FALSE(in.available(50));  // silent peer
  p.closeWriter();
  EXPECT_TRUE(in.available(1000));  // end of input counts as ready
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, TakeBufferedHandsOverTheReadAhead) {
  PipeInput p("ZKTP\nnoop\n");
  InputStream in(p.fd());
  for (int i = 0; i < 5; ++i) in.read();
  EXPECT_EQ(in.takeBuffered(), "noop\n");
  EXPECT_EQ(in.read(), -1);
}

TEST(PrintWriter, WritesOnItsOwnDuplicate) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    PrintWriter w(fds[1]);
    EXPECT_NE(w.fd(), fds[1]);
    w.write("hello ");
    w.write(std::string("world"));
  }
  // The original descriptor is still open after the writer is gone.
  EXPECT_EQ(::write(fds[1], "!", 1), 1);
  ::close(fds[1]);
  char buf[64];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "hello world!");
  ::close(fds[0]);
}

TEST(PrintWriter, TimesOutWhenThePeerStopsReading) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  PrintWriter w(sv[0], 1);
  std::string big(8 << 20, 'x');  // far more than the socket buffers hold
  try {
    w.write(big);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  ::close(sv[0]);
  ::close(sv[1]);
}

// The log's lines for the duration of a test (traces of `tag` on).
class TraceCapture {
 public:
  explicit TraceCapture(const std::string& tag) : file_(std::tmpfile()) {
    log.resetForTest();
    log.setLevel(1);
    log.setDebug(tag);
    log.startToStream(file_);
  }
  ~TraceCapture() {
    log.startToStream(nullptr);
    log.setDebug("");
    log.setLevel(0);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    return all;
  }

 private:
  FILE* file_;
};

TEST(PrintWriter, WaitAndWriteErrorsAreTraced) {
  // A descriptor that is no longer open: the wait fails, then the write.
  TraceCapture capture("PrintWriter::write");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  PrintWriter w(fds[1]);
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(w.fd());
  EXPECT_NO_THROW(w.write("lost"));
  const std::string text = capture.text();
  const std::string e = std::to_string(EBADF) + " <" + std::strerror(EBADF) + ">";
  EXPECT_NE(text.find("PrintWriter::write select: errno = " + e), std::string::npos) << text;
  EXPECT_NE(text.find("PrintWriter::write write: errno = " + e), std::string::npos) << text;
}

TEST(PrintWriter, APeerThatWentAwayRaisesNoSigpipe) {
  // The daemon's SIGPIPE handler only logs; a writer must never depend on
  // it: with the default action the process would end here.
  struct sigaction dfl {}, old {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  TraceCapture capture("PrintWriter::write");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  {
    PrintWriter w(sv[0]);
    EXPECT_NO_THROW(w.write("nobody reads this"));
  }
  ::close(sv[0]);
  ::sigaction(SIGPIPE, &old, nullptr);
  const std::string e = std::to_string(EPIPE) + " <" + std::strerror(EPIPE) + ">";
  EXPECT_NE(capture.text().find("PrintWriter::write write: errno = " + e), std::string::npos)
      << capture.text();
}

TEST(PrintWriter, DupFailureMessage) {
  try {
    PrintWriter w(-1);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message().rfind("PrintWriter::PrintWriter: dup 9 ", 0), 0u) << e.message();
  }
}

TEST(Socket, DetachedDescriptorIsLeftOpen) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    Socket s(sv[0]);
    EXPECT_EQ(s.getPeerName(), "unknown");  // not an IP peer
    EXPECT_EQ(s.detach(), sv[0]);
  }
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), 0) << "detached descriptor was closed";
  EXPECT_EQ(::write(sv[0], "x", 1), 1) << "detached descriptor was shut down";
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Socket, CloseShutsDownDrainsAndCloses) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(::write(sv[1], "unread", 6), 6);
  ::shutdown(sv[1], SHUT_WR);  // the peer is done: the drain ends at once
  { Socket s(sv[0]); }
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);
  char c;
  EXPECT_EQ(::read(sv[1], &c, 1), 0);  // the peer sees the end
  ::close(sv[1]);
}

TEST(ListenSocket, AcceptsAndNamesThePeer) {
  ListenSocket l(0);  // any free port
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(l.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::shutdown(c, SHUT_WR);
  auto s = l.accept();
  EXPECT_EQ(s->getPeerName(), "127.0.0.1");
  s.reset();
  ::close(c);
}

TEST(ListenSocket, GivesUpAfterTheLastBindAttempt) {
  ListenSocket first(0);
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(first.fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  try {
    ListenSocket second(port, 3, 10);
    FAIL() << "second bind succeeded";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "cannot bind socket to port " + std::to_string(port));
  }
}

}  // namespace
}  // namespace vd
