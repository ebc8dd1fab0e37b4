#include "runtime/SocketIO.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "runtime/FdWait.h"
#include "runtime/Log.h"

namespace vd {

namespace {
// A write to a descriptor that is no socket (a pipe in tests): only what
// cannot block, that is up to PIPE_BUF bytes once poll() says there is
// room; -1 with errno EAGAIN when there is none.
ssize_t writeSome(int fd, const char* data, std::size_t length) {
  int r = waitWritable(fd, 0);
  if (r < 0) return -1;
  if (r == 0) {
    errno = EAGAIN;
    return -1;
  }
  return ::write(fd, data, std::min<std::size_t>(length, PIPE_BUF));
}

// One write that never blocks; -1 with errno EAGAIN when nothing fits now.
ssize_t sendSome(int fd, const char* data, std::size_t length) {
  ssize_t n;
  do {
    n = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == ENOTSOCK) n = writeSome(fd, data, length);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool wouldBlock(ssize_t n) { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }
}  // namespace

WriteOutcome writeAll(int fd, const char* data, std::size_t length, int timeoutMillis,
                      const char* traceTag) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMillis, 0));
  // What is left of the time limit for the next wait (-1: no limit).
  auto remaining = [&]() -> int {
    if (timeoutMillis < 0) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  };
  while (length > 0) {
    // Is the descriptor usable at all? A failed wait is traced and the
    // write below tells what is wrong.
    int r = waitWritable(fd, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      VD_TRACE(traceTag, "select: errno = %d <%s>", e, std::strerror(e));
    }
    // Written even when the wait said "not writable": some sockets (local
    // ones) report that long before their buffers are really full.
    ssize_t n = sendSome(fd, data, length);
    if (wouldBlock(n)) {
      // The limit holds for the whole block: a peer that takes a few bytes
      // now and then does not start the wait anew.
      int left = remaining();
      if (left == 0) return WriteOutcome::timeout;
      r = waitWritable(fd, left);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        int e = errno;
        VD_TRACE(traceTag, "select: errno = %d <%s>", e, std::strerror(e));
      }
      n = sendSome(fd, data, length);  // the last chance after the time-out
      if (wouldBlock(n)) {
        if (r == 0) return WriteOutcome::timeout;
        if (r < 0) return WriteOutcome::failed;
        continue;
      }
    }
    if (n < 0) {
      int e = errno;
      VD_TRACE(traceTag, "write: errno = %d <%s>", e, std::strerror(e));
      return WriteOutcome::failed;
    }
    if (n == 0) return WriteOutcome::closed;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return WriteOutcome::done;
}

bool setNoDelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

}  // namespace vd
