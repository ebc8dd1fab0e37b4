#include "web/ByteIO.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"
#include "runtime/SocketIO.h"

namespace vd {

FdByteSource::FdByteSource(int fd, size_t capacity) : fd_(fd), buffer_(capacity, '\0') {}

int FdByteSource::read() {
  if (pos_ < count_) return static_cast<unsigned char>(buffer_[pos_++]);
  if (mark_ < 0 || static_cast<long>(pos_) - mark_ > readLimit_) {
    count_ = pos_ = 0;
    mark_ = -1;
  } else if (mark_ > 0) {
    size_t m = static_cast<size_t>(mark_);
    buffer_.replace(0, count_ - m, buffer_, m, count_ - m);
    pos_ -= m;
    count_ -= m;
    mark_ = 0;
  }
  if (count_ >= buffer_.size()) buffer_.resize(buffer_.size() * 2);
  ssize_t n;
  do {
    n = ::read(fd_, &buffer_[count_], buffer_.size() - count_);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  count_ += static_cast<size_t>(n);
  return static_cast<unsigned char>(buffer_[pos_++]);
}

namespace {
// Back to the mark unless more than readLimit bytes were read since it (then
// the mark is dropped); returns how many bytes were read since the mark.
int resetToMark(size_t& pos, long& mark, int readLimit) {
  if (mark < 0) return 0;
  int back = static_cast<int>(static_cast<long>(pos) - mark);
  if (back > readLimit) {
    mark = -1;
    return back;
  }
  pos = static_cast<size_t>(mark);
  return back;
}
}  // namespace

void FdByteSource::mark(int readLimit) {
  if (buffer_.size() < static_cast<size_t>(readLimit) + 1024) buffer_.resize(readLimit + 1024);
  mark_ = static_cast<long>(pos_);
  readLimit_ = readLimit;
}

int FdByteSource::reset() { return resetToMark(pos_, mark_, readLimit_); }

std::string FdByteSource::takeBuffered() {
  std::string rest = buffer_.substr(pos_, count_ - pos_);
  pos_ = count_ = 0;
  mark_ = -1;
  return rest;
}

int StringByteSource::read() {
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_++]);
}

void StringByteSource::mark(int readLimit) {
  mark_ = static_cast<long>(pos_);
  readLimit_ = readLimit;
}

int StringByteSource::reset() { return resetToMark(pos_, mark_, readLimit_); }

std::string StringByteSource::takeBuffered() {
  std::string rest = text_.substr(pos_);
  pos_ = text_.size();
  return rest;
}

void FdSink::write(const char* data, size_t length) {
  if (broken_) return;
  switch (writeAll(fd_, data, length, secondsAsMillis(timeout_), "FdSink::write")) {
    case WriteOutcome::timeout:
      throw Exception("timeout");
    case WriteOutcome::failed:
    case WriteOutcome::closed:
      broken_ = true;
      break;
    case WriteOutcome::done:
      break;
  }
}

}  // namespace vd
