// Buffered reading of a descriptor it does not own, with one mark for
// look-back: the connection's reader behind the web side's request parser
// and the daemon's first look at a new connection. Belongs to one thread;
// not locked.
//
// The mark: mark(limit) makes the buffer large enough to hold `limit` bytes
// past the mark plus a refill, so a refill never loses marked bytes while
// at most `limit` bytes were read since the mark. Once more were read, the
// marked bytes are no longer kept; reset() then steps back nowhere, tells
// how far the reader went and drops the mark. A limit above kMaxMarkLimit
// is held as kMaxMarkLimit: the buffer never grows past that for a mark.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vd {

class BufferedReader {
 public:
  static constexpr int kMaxMarkLimit = 1 << 20;
  // Free room kept beside the marked bytes, so that a refill reads a fair
  // amount even right after mark().
  static constexpr std::size_t kRefillRoom = 1024;

  // capacity below 1 is taken as 1.
  explicit BufferedReader(int fd, std::size_t capacity = 4096);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // The next byte as 0..255, or -1 at end of input or on a read error.
  int read();
  // Remembers the current position; up to `readLimit` further bytes (a
  // negative limit counts as 0) can be stepped back over by reset().
  void mark(int readLimit);
  // Back to the mark; returns the number of bytes stepped back, or read
  // since the mark when that was more than its limit (the mark is then
  // dropped and the position stays). 0 without a mark.
  int reset();
  // True when a byte can be read without blocking within `millis`
  // (buffered data, data, end of input or an error).
  bool available(int millis);
  // Bytes already read ahead but not delivered yet (handed to another
  // reader of the same descriptor). The buffer is emptied, the mark dropped.
  std::string takeBuffered();

  int fd() const { return fd_; }
  std::size_t capacity() const { return buffer_.size(); }
  // Bytes buffered and not delivered yet.
  std::size_t buffered() const { return count_ - pos_; }

 private:
  // Makes room and reads once; false at end of input or on an error.
  bool refill();

  int fd_;
  std::vector<unsigned char> buffer_;
  std::size_t count_ = 0;        // valid bytes in buffer_
  std::size_t pos_ = 0;          // next byte to deliver
  unsigned long long base_ = 0;  // bytes of the input before buffer_[0]
  long long mark_ = -1;          // marked offset in the input, -1 without mark
  int readLimit_ = 0;
};

}  // namespace vd
