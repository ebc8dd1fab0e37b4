// Buffered reader over a descriptor it does not own, with one mark for
// look-ahead. Belongs to one connection thread; not locked.
#pragma once

#include <string>
#include <vector>

#include "web/ByteIO.h"

namespace vd {

class InputStream {
 public:
  explicit InputStream(int fd, int capacity = 4096);
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next byte as a signed 8-bit value widened to int (0x80..0xFF come
  // out negative, 0xFF as -1); -1 at end of input or on a read error.
  int read();
  // The next byte as 0..255, or -1 at end of input / error only.
  int readUnsigned();
  // Remembers the position; up to readLimit further bytes keep it valid.
  void mark(int readLimit);
  // Back to the mark; returns the bytes stepped back (0 without a mark).
  // Past the read limit the mark is dropped and the position stays.
  int reset();
  // True when a byte can be read without blocking within `millis`
  // (buffered data, data, end of input or an error).
  bool available(int millis);
  // Buffered bytes not delivered yet; the buffer is emptied.
  std::string takeBuffered();

  int fd() const { return fd_; }
  int capacity() const { return static_cast<int>(buffer_.size()); }

 private:
  int fill();  // returns the byte at pos (0..255, advancing) or -1

  int fd_;
  std::vector<unsigned char> buffer_;
  int count_ = 0;
  int pos_ = 0;
  int mark_ = -1;
  int readLimit_ = 0;
};

// The web side's view of an InputStream.
class InputStreamSource : public ByteSource {
 public:
  explicit InputStreamSource(InputStream& in) : in_(in) {}
  int read() override { return in_.readUnsigned(); }
  void mark(int readLimit) override { in_.mark(readLimit); }
  int reset() override { return in_.reset(); }
  std::string takeBuffered() override { return in_.takeBuffered(); }

 private:
  InputStream& in_;
};

}  // namespace vd
