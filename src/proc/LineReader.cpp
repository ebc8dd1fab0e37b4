#include "proc/LineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "runtime/Exception.h"

namespace vd {

namespace {

// Waits until fd is readable. timeoutSeconds <= 0 waits for ever.
// Returns false when the time ran out.
bool waitReadable(int fd, int timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    int waitMs = -1;
    if (timeoutSeconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      waitMs = static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, waitMs);
    if (r > 0) return true;  // readable, hung up or in error: read() tells
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let read() report the problem
  }
}

}  // namespace

bool LineReader::findLineEnd() {
  while (scan_ < buffered_ && !isLineEnd(readBuffer_[scan_])) ++scan_;
  return scan_ < buffered_ || buffered_ == kBufferSize;
}

bool LineReader::hasLine() const {
  if (buffered_ == kBufferSize) return true;
  for (int i = scan_; i < buffered_; ++i)
    if (isLineEnd(readBuffer_[i])) return true;
  return false;
}

const char* LineReader::readLine(int timeoutSeconds) {
  bool ready = findLineEnd();
  while (!ready && !eof_) {
    if (timeoutSeconds > 0 && !waitReadable(fd_, timeoutSeconds)) throw Exception("timeout");
    ssize_t n;
    for (;;) {
      n = ::read(fd_, readBuffer_ + buffered_, kBufferSize - buffered_);
      if (n >= 0 || errno == EINTR) {
        if (n >= 0) break;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The descriptor was switched to non-blocking by a raw reader.
        if (!waitReadable(fd_, timeoutSeconds)) throw Exception("timeout");
        continue;
      }
      break;  // a real read error ends the output like end of file
    }
    if (n <= 0)
      eof_ = true;
    else
      buffered_ += static_cast<int>(n);
    ready = findLineEnd();
  }

  if (buffered_ == 0) {
    returnedLength_ = 0;
    return nullptr;
  }

  const bool haveEnd = scan_ < buffered_;
  int take = scan_;  // bytes before the line end, or all buffered bytes
  bool cutEarly = false;
  if (take > kBufferSize - lineLength_) {
    // Carried-over text plus new bytes would overflow the line buffer:
    // deliver what fits and keep the rest for the next line.
    take = kBufferSize - lineLength_;
    cutEarly = true;
  }
  std::memcpy(line_ + lineLength_, readBuffer_, static_cast<size_t>(take));
  const int total = lineLength_ + take;
  line_[total] = '\0';
  returnedLength_ = total;

  int consumed = take;
  if (!cutEarly && haveEnd && readBuffer_[scan_] == '\b') {
    // Each backspace of the run removes one character from the text that
    // starts the next line.
    int k = 0;
    while (scan_ + k < buffered_ && readBuffer_[scan_ + k] == '\b') ++k;
    lineLength_ = total > k ? total - k : 0;
    consumed += k;
  } else {
    lineLength_ = 0;
    if (!cutEarly && haveEnd) {
      ++consumed;  // the LF or CR
      if (consumed < buffered_ && readBuffer_[consumed] == '\n') ++consumed;
    }
  }

  buffered_ -= consumed;
  if (buffered_ > 0) std::memmove(readBuffer_, readBuffer_ + consumed, static_cast<size_t>(buffered_));
  scan_ = 0;
  return line_;
}

}  // namespace vd
