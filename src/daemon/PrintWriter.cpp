#include "daemon/PrintWriter.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"

namespace vd {

PrintWriter::PrintWriter(int fd, int timeoutSeconds) : fd_(::dup(fd)), timeout_(timeoutSeconds) {
  if (fd_ < 0) {
    int e = errno;
    throw Exception::format("PrintWriter::PrintWriter: dup %d %s", e, std::strerror(e));
  }
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PrintWriter::write(const char* text) { write(text, std::strlen(text)); }

void PrintWriter::write(const char* data, size_t length) {
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < length) {
    int r = waitWritable(fd_, secondsAsMillis(timeout_));
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      log.trace("PrintWriter::write", "poll: errno = %d <%s>", e, std::strerror(e));
    } else if (r == 0) {
      throw Exception("timeout");
    }
    // Without blocking: a write that would block goes back to the wait, so
    // the time limit holds for large blocks as well.
    ssize_t n;
    do {
      n = ::send(fd_, data + done, length - done, MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data + done, length - done);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      int e = errno;
      log.trace("PrintWriter::write", "write: errno = %d <%s>", e, std::strerror(e));
      return;
    }
    if (n == 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace vd
