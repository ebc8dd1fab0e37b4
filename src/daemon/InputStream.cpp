#include "daemon/InputStream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "runtime/FdWait.h"

namespace vd {

InputStream::InputStream(int fd, int capacity) : fd_(fd), buffer_(capacity > 0 ? capacity : 1) {}

int InputStream::fill() {
  if (pos_ < count_) return buffer_[pos_++];
  if (mark_ < 0 || pos_ - mark_ > readLimit_) {
    count_ = pos_ = 0;
    mark_ = -1;
  } else if (mark_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + mark_, count_ - mark_);
    count_ -= mark_;
    pos_ -= mark_;
    mark_ = 0;
  }
  if (count_ >= static_cast<int>(buffer_.size())) {
    // The mark holds the whole buffer: give up the mark to go on reading.
    count_ = pos_ = 0;
    mark_ = -1;
  }
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data() + count_, buffer_.size() - count_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  count_ += static_cast<int>(n);
  return buffer_[pos_++];
}

int InputStream::read() {
  int c = fill();
  if (c < 0) return -1;
  return static_cast<signed char>(static_cast<unsigned char>(c));
}

int InputStream::readUnsigned() { return fill(); }

void InputStream::mark(int readLimit) {
  if (readLimit < 0) readLimit = 0;
  if (static_cast<int>(buffer_.size()) < readLimit + 1024) {
    std::vector<unsigned char> bigger(readLimit + 1024);
    std::memcpy(bigger.data(), buffer_.data(), count_);
    buffer_.swap(bigger);
  }
  mark_ = pos_;
  readLimit_ = readLimit;
}

int InputStream::reset() {
  if (mark_ < 0) return 0;
  int back = pos_ - mark_;
  if (back > readLimit_) {
    mark_ = -1;
    return back;
  }
  pos_ = mark_;
  return back;
}

bool InputStream::available(int millis) {
  if (pos_ < count_) return true;
  return waitReadable(fd_, millis) != 0;
}

std::string InputStream::takeBuffered() {
  std::string rest(reinterpret_cast<const char*>(buffer_.data()) + pos_, count_ - pos_);
  count_ = pos_ = 0;
  mark_ = -1;
  return rest;
}

}  // namespace vd
