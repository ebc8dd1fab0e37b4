// The client's side of the line protocol (version 4 and up): arguments in
// the escaped form the server's decoder reads back, whole command lines
// that never exceed what the server reads as one line, and a splitter that
// turns the received byte stream into lines.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace vdc {

// The server reads a command line with a 1024-byte buffer: at most 1023
// bytes including the line feed.
constexpr size_t kMaxLineBytes = 1023;

// A name or line the protocol cannot carry (too long, a character the
// server would change). The text is the message shown to the user.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One argument: bytes 33..126 other than '%' stay, every other byte
// becomes %XX. The server's decoder stores such a code as that byte unless
// its mkisofsWithUTF8 flag is set (then a non-ASCII name arrives
// re-encoded). Throws WireError for control characters, which the server
// would replace.
std::string encodeArgument(const std::string& text);

// word + " " + encoded arguments + "\n"; throws WireError naming `what`
// when the line would be longer than kMaxLineBytes.
std::string commandLine(const std::string& word, const std::vector<std::string>& args,
                        const std::string& what = "");

// Collects received bytes and yields complete lines (without "\n"; a
// carriage return before it is dropped too).
class LineSplitter {
 public:
  void feed(const char* data, size_t n);
  // True and the next line when one is complete.
  bool next(std::string* line);
  // Takes up to n raw bytes that follow the last line (image sectors).
  size_t takeRaw(char* out, size_t n);
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  void compact();
};

}  // namespace vdc
