// The byte streams the web side reads requests from and writes responses to.
// The daemon hands its connection's buffered input stream over through
// ByteSource (or the web side wraps the plain descriptor in FdByteSource);
// tests use the string versions.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/BufferedReader.h"

namespace vd {

// A byte source with one mark for look-back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The next byte as 0..255, or -1 at end of input or on a read error.
  virtual int read() = 0;
  // Remembers the current position; up to `readLimit` further bytes can be
  // stepped back over by reset().
  virtual void mark(int readLimit) = 0;
  // Back to the mark; returns the number of bytes stepped back.
  virtual int reset() = 0;
  // Bytes already read ahead from the descriptor but not delivered yet
  // (handed to the protocol handler after a ZKTP opening). Emptied.
  virtual std::string takeBuffered() { return ""; }
  // A source with a deadline for the whole request: lifted once the head of
  // an upload is read, whose body may take its time.
  virtual void liftDeadline() {}
  // Whether reading ended because the deadline passed.
  virtual bool timedOut() const { return false; }
};

// Buffered reader over a descriptor it does not own (runtime's
// BufferedReader, whose mark rules it follows).
class FdByteSource : public ByteSource {
 public:
  explicit FdByteSource(int fd, size_t capacity = 4096) : reader_(fd, capacity) {}
  int read() override { return reader_.read(); }
  void mark(int readLimit) override { reader_.mark(readLimit); }
  int reset() override { return reader_.reset(); }
  std::string takeBuffered() override { return reader_.takeBuffered(); }

 private:
  BufferedReader reader_;
};

// Reads from a fixed text; an optional chunk size makes every underlying
// "read" deliver at most that many bytes (irrelevant for the caller, but it
// mirrors a socket for tests).
class StringByteSource : public ByteSource {
 public:
  explicit StringByteSource(std::string text) : text_(std::move(text)) {}
  int read() override;
  void mark(int readLimit) override;
  int reset() override;
  std::string takeBuffered() override;
  size_t position() const { return pos_; }

 private:
  std::string text_;
  size_t pos_ = 0;
  long mark_ = -1;
  int readLimit_ = 0;
};

// Where responses go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes everything; throws Exception("timeout") when the peer accepts
  // nothing for the sink's time limit. A broken peer drops the rest.
  virtual void write(const char* data, size_t length) = 0;
  void write(const std::string& text) { write(text.data(), text.size()); }
};

// Writes to a descriptor it does not own; each block must be written within
// `timeoutSeconds`.
class FdSink : public ByteSink {
 public:
  explicit FdSink(int fd, int timeoutSeconds = 60) : fd_(fd), timeout_(timeoutSeconds) {}
  using ByteSink::write;
  void write(const char* data, size_t length) override;
  bool broken() const { return broken_; }

 private:
  int fd_;
  int timeout_;
  bool broken_ = false;
};

class StringSink : public ByteSink {
 public:
  using ByteSink::write;
  void write(const char* data, size_t length) override { text.append(data, length); }
  std::string text;
};

}  // namespace vd
