// The protocol handler's buffered reader over the connection: command
// lines (read like fgets with a 1024-byte buffer), raw upload data, and a
// readiness test for the waits. Bytes already read ahead by the web side
// before the hand-over can be given at construction.
#pragma once

#include <cstddef>
#include <string>

namespace vd {

class ClientInput {
 public:
  // What one read of the connection asks for when filling the buffer.
  static constexpr size_t kBufferSize = 16384;

  ClientInput(int fd, std::string pending = "");

  // Reads up to size - 1 bytes, stopping after a line feed. False at end of
  // input or on an error before any byte was read.
  bool readLine(std::string* line, size_t size = 1024);
  // Up to n bytes (at least one unless at the end); 0 at end of input.
  // With nothing buffered, a request of kBufferSize or more is read
  // straight into `buffer`.
  size_t read(void* buffer, size_t n);
  // Exactly n bytes unless the input ends first; returns the count read.
  size_t readFully(void* buffer, size_t n);
  // Reads and drops n bytes in pieces of up to kBufferSize (stops at the
  // end).
  size_t skip(size_t n);
  // True when a byte can be read within `millis` (0 = poll), including end
  // of input and errors.
  bool ready(int millis);
  // Drops everything up to and including the next line feed (the rest of
  // an opening line that was already handled elsewhere).
  void skipToLineEnd() { skipLine_ = true; }

  int fd() const { return fd_; }

 private:
  bool fill();

  int fd_;
  std::string buffer_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool skipLine_ = false;
};

}  // namespace vd
