/*
 * Buffers bytes from a descriptor and lets the caller step back to a marked place. base_ is the
 * stream offset of the buffer's first byte, so base_ + pos_ is the reading position and stays the
 * same when bytes are moved. The mark is kept as such an offset and therefore survives refills,
 * which retain the bytes after it while it is within its limit.
 */
#include "runtime/BufferedReader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/FdWait.h"

namespace vd {

BufferedReader::BufferedReader(int fd, std::size_t capacity)
    : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

bool BufferedReader::refill() {
  // Everything delivered goes, except the bytes after a mark that reset()
  // may still step back over.
  std::size_t keepFrom = count_;
  if (mark_ >= 0) {
    // With base_ 0, pos_ and count_ 50, a mark at 40 and limit 20, since is 10: bytes 40 to 49
    // move to the front, base_ becomes 40 and pos_ 10.
    const unsigned long long since = base_ + pos_ - static_cast<unsigned long long>(mark_);
    if (since <= static_cast<unsigned long long>(readLimit_)) keepFrom = pos_ - static_cast<std::size_t>(since);
  }
  if (keepFrom > 0) {
    std::memmove(buffer_.data(), buffer_.data() + keepFrom, count_ - keepFrom);
    count_ -= keepFrom;
    pos_ -= keepFrom;
    base_ += keepFrom;
  }
  // A full buffer would make a read of length 0, whose result 0 looks like the end of the stream.
  if (count_ >= buffer_.size()) {
    // Cannot happen while mark() sized the buffer for its limit; should it
    // anyway, reading goes on and the mark is given up.
    base_ += count_;
    count_ = pos_ = 0;
    mark_ = -1;
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + count_, buffer_.size() - count_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  count_ += static_cast<std::size_t>(n);
  return true;
}

int BufferedReader::read() {
  if (pos_ >= count_ && !refill()) return -1;
  return buffer_[pos_++];
}

void BufferedReader::mark(int readLimit) {
  readLimit = std::clamp(readLimit, 0, kMaxMarkLimit);
  // At most readLimit bytes are retained, so a refill still has kRefillRoom bytes to read into.
  const std::size_t need = static_cast<std::size_t>(readLimit) + kRefillRoom;
  if (buffer_.size() < need) buffer_.resize(need);
  mark_ = static_cast<long long>(base_ + pos_);
  readLimit_ = readLimit;
}

int BufferedReader::reset() {
  if (mark_ < 0) return 0;
  const unsigned long long since = base_ + pos_ - static_cast<unsigned long long>(mark_);
  // With limit 20 and 25 bytes read, the position stays put and 25 is returned; a result above the
  // limit tells the caller that stepping back failed.
  if (since > static_cast<unsigned long long>(readLimit_)) {
    mark_ = -1;
    return static_cast<int>(std::min<unsigned long long>(since, INT_MAX));
  }
  pos_ -= static_cast<std::size_t>(since);
  return static_cast<int>(since);
}

bool BufferedReader::available(int millis) {
  if (pos_ < count_) return true;
  return waitReadable(fd_, millis) != 0;
}

std::string BufferedReader::takeBuffered() {
  std::string rest(reinterpret_cast<const char*>(buffer_.data()) + pos_, count_ - pos_);
  base_ += count_;
  count_ = pos_ = 0;
  // The marked bytes now belong to the caller, so reset() could no longer return to them.
  mark_ = -1;
  return rest;
}

}  // namespace vd
