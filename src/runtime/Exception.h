// The one error type of the daemon: a message and an optional help text
// (a help page path, an HTML hint or a plain hint). Thrown by value.
#pragma once

#include <exception>
#include <string>

namespace vd {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message, std::string help = "")
      : message_(std::move(message)), help_(std::move(help)) {}

  // printf-style construction into a 4096-byte buffer: longer messages are
  // cut at 4095 characters. Only ever called with a literal format.
  static Exception format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  const std::string& message() const { return message_; }
  const std::string& help() const { return help_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string help_;
};

// Raised where an enumeration runs past its end.
class NoSuchElementException : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace vd
