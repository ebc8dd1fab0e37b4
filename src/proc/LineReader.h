// Splits the output of a child process into lines.
//
// Three bytes end a line: LF (10), CR (13) and BS (8). A backspace ends the
// line so that a counter which rewrites itself with backspaces yields one
// line per update; each backspace of a run also removes one character from
// the text carried over as the start of the next line. A line that is still
// without an end when 4096 bytes are buffered is delivered as it stands.
//
// The reader owns no descriptor and allocates nothing per line: the line
// returned is its own buffer and stays valid until the next call.
// One reader belongs to one thread.
#pragma once

#include <cstddef>

namespace vd {

class LineReader {
 public:
  static constexpr int kBufferSize = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its line end, or nullptr at the end of the output.
  // timeoutSeconds > 0: throws Exception("timeout") when no byte arrives
  // within that many seconds while a line is wanted; <= 0 waits for ever.
  const char* readLine(int timeoutSeconds);

  // Length of the line last returned by readLine.
  int lineLength() const { return returnedLength_; }

  // True when a complete line (or a full buffer) is buffered, so readLine
  // returns it without reading the descriptor.
  bool hasLine() const;

  bool endOfFile() const { return eof_; }
  int fd() const { return fd_; }

 private:
  // Searches buffered bytes from scan_ for a line end; true when a line
  // is ready (line end found or buffer full).
  bool findLineEnd();
  static bool isLineEnd(char c) { return c == '\n' || c == '\r' || c == '\b'; }

  int lineLength_ = 0;      // characters already assembled for the next line
  int buffered_ = 0;        // bytes in readBuffer_
  bool eof_ = false;
  int scan_ = 0;            // how far readBuffer_ was searched
  int fd_;
  int returnedLength_ = 0;
  char readBuffer_[kBufferSize];
  char line_[kBufferSize + 1] = {0};
};

}  // namespace vd
