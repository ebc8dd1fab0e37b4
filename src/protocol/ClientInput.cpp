/*
 * Hands out command lines and raw data from one descriptor through a single buffer, so that both
 * can follow each other without losing bytes read ahead. The unread part is buffer_ from pos_ on,
 * and fill() reads the descriptor only when that part is used up. An end of input or a read error
 * sets eof_ for good. The skip asked for by skipToLineEnd is carried out by the next readLine;
 * read() does not look at it.
 */
#include "protocol/ClientInput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace vd {

ClientInput::ClientInput(int fd, std::string pending) : fd_(fd), buffer_(std::move(pending)) {}

bool ClientInput::fill() {
  if (pos_ < buffer_.size()) return true;
  if (eof_) return false;
  buffer_.resize(kBufferSize);
  pos_ = 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buffer_.clear();
    eof_ = true;
    return false;
  }
  buffer_.resize(static_cast<size_t>(n));
  return true;
}

bool ClientInput::readLine(std::string* line, size_t size) {
  line->clear();
  // The line feed may lie several buffers ahead, so buffers without one are dropped whole.
  while (skipLine_) {
    if (!fill()) return false;
    size_t nl = buffer_.find('\n', pos_);
    if (nl == std::string::npos) {
      pos_ = buffer_.size();
    } else {
      pos_ = nl + 1;
      skipLine_ = false;
    }
  }
  // One byte is kept back as fgets does: with size 1024 at most 1023 bytes are returned, and the
  // rest of a longer line stays for the next call.
  while (line->size() + 1 < size) {
    if (!fill()) return !line->empty();
    size_t want = size - 1 - line->size();
    size_t avail = buffer_.size() - pos_;
    size_t take = std::min(want, avail);
    const char* start = buffer_.data() + pos_;
    const void* nl = std::memchr(start, '\n', take);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      line->append(start, len);
      pos_ += len;
      return true;
    }
    line->append(start, take);
    pos_ += take;
  }
  return true;
}

size_t ClientInput::read(void* out, size_t n) {
  if (n == 0) return 0;
  if (pos_ >= buffer_.size() && !eof_ && n >= kBufferSize) {
    // Nothing buffered and a large request (upload data): straight into
    // the caller's memory, without a copy and in as few calls as the
    // connection allows.
    ssize_t got;
    do {
      got = ::read(fd_, out, n);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      buffer_.clear();
      pos_ = 0;
      eof_ = true;
      return 0;
    }
    return static_cast<size_t>(got);
  }
  if (!fill()) return 0;
  size_t take = std::min(n, buffer_.size() - pos_);
  std::memcpy(out, buffer_.data() + pos_, take);
  pos_ += take;
  return take;
}

size_t ClientInput::readFully(void* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    size_t got = read(static_cast<char*>(out) + done, n - done);
    if (got == 0) break;
    done += got;
  }
  return done;
}

size_t ClientInput::skip(size_t n) {
  char piece[kBufferSize];
  size_t done = 0;
  while (done < n) {
    size_t got = read(piece, std::min(n - done, sizeof piece));
    if (got == 0) break;
    done += got;
  }
  return done;
}

bool ClientInput::ready(int millis) {
  // poll() knows nothing of bytes already in the buffer, so they are checked first.
  if (pos_ < buffer_.size() || eof_) return true;
  struct pollfd p;
  p.fd = fd_;
  p.events = POLLIN;
  p.revents = 0;
  int r;
  do {
    r = ::poll(&p, 1, millis);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

}  // namespace vd
