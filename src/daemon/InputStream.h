// The connection's buffered reader as the daemon's first look at a new
// connection sees it (runtime's BufferedReader, with one mark for
// look-ahead), and the signed byte view of it. Belongs to one connection
// thread; not locked.
#pragma once

#include <string>

#include "runtime/BufferedReader.h"
#include "web/ByteIO.h"

namespace vd {

class InputStream {
 public:
  explicit InputStream(int fd, int capacity = 4096)
      : reader_(fd, capacity > 0 ? static_cast<size_t>(capacity) : 1) {}
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // The next byte as a signed 8-bit value widened to int (0x80..0xFF come
  // out negative, 0xFF as -1); -1 at end of input or on a read error.
  int read();
  // The next byte as 0..255, or -1 at end of input / error only.
  int readUnsigned() { return reader_.read(); }
  // Remembers the position; up to readLimit further bytes keep it valid.
  void mark(int readLimit) { reader_.mark(readLimit); }
  // Back to the mark; returns the bytes stepped back (0 without a mark).
  // Past the read limit the mark is dropped and the position stays.
  int reset() { return reader_.reset(); }
  // True when a byte can be read without blocking within `millis`
  // (buffered data, data, end of input or an error).
  bool available(int millis) { return reader_.available(millis); }
  // Buffered bytes not delivered yet; the buffer is emptied.
  std::string takeBuffered() { return reader_.takeBuffered(); }

  int fd() const { return reader_.fd(); }
  int capacity() const { return static_cast<int>(reader_.capacity()); }

 private:
  BufferedReader reader_;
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
