#include "daemon/PrintWriter.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"
#include "runtime/TimedWrite.h"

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
  if (writeAllTimed(fd_, data, length, secondsAsMillis(timeout_), "PrintWriter::write") ==
      WriteOutcome::timeout)
    throw Exception("timeout");
}

}  // namespace vd
