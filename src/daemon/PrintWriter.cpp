/*
 * Sends bytes through a private duplicate of the caller's descriptor, so either side can close its
 * own without closing the other's. A stalled peer surfaces as an exception, while other write
 * failures end quietly.
 */
#include "daemon/PrintWriter.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/SocketIO.h"

namespace vd {

PrintWriter::PrintWriter(int fd, int timeoutSeconds) : fd_(::dup(fd)), timeout_(timeoutSeconds) {
  if (fd_ < 0) {
    // Saved first, because later calls may change errno.
    int e = errno;
    throw Exception::format("PrintWriter::PrintWriter: dup %d %s", e, std::strerror(e));
  }
}

PrintWriter::~PrintWriter() { close(); }

void PrintWriter::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, and later writes do nothing.
  fd_ = -1;
}

void PrintWriter::write(const char* text) { write(text, std::strlen(text)); }

void PrintWriter::write(const char* data, size_t length) {
  if (fd_ < 0) return;
  switch (writeAll(fd_, data, length, secondsAsMillis(timeout_), "PrintWriter::write")) {
    case WriteOutcome::timeout:
      throw Exception("timeout");
    case WriteOutcome::failed:  // traced; the rest of this block is dropped
    case WriteOutcome::closed:
    case WriteOutcome::done:
      break;
  }
}

}  // namespace vd
