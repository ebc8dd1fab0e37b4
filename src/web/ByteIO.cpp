#include "web/ByteIO.h"

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/SocketIO.h"

namespace vd {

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
