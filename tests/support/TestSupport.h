// Helpers shared by the C++ unit tests: the message of an expected
// Exception, whole-file reads and writes, and temporary directories that
// are removed without a shell.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "runtime/Exception.h"

namespace vdtest {

// What the peer of fd sends: waits up to firstMillis for the first bytes,
// then takes more as long as each next piece comes within 20 ms.
inline std::string readAvailable(int fd, int firstMillis) {
  std::string out;
  struct pollfd p = {fd, POLLIN, 0};
  int millis = firstMillis;
  while (::poll(&p, 1, millis) > 0) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    millis = 20;
  }
  return out;
}

// The message of the vd::Exception that f throws, or "" when it throws none.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const vd::Exception& e) {
    return e.message();
  }
  return "";
}

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Removes path and everything below it (links are removed, not followed).
// True when nothing is left there.
inline bool removeTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0;
}

// A new directory /tmp/<prefix>-XXXXXX ("" and a test failure when none
// can be made).
inline std::string makeTempDir(const std::string& prefix = "vd-test") {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  char* dir = ::mkdtemp(pattern.data());
  EXPECT_NE(dir, nullptr) << pattern;
  return dir ? dir : "";
}

// A temporary directory for the lifetime of the object.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vd-test") : path_(makeTempDir(prefix)) {
    if (path_.empty()) path_ = "/nonexistent";
  }
  ~TempDir() {
    if (path_ != "/nonexistent") removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string path(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return path(name); }
  // Makes name (with its parents) below the directory; returns its path.
  std::string mkdir(const std::string& name) const {
    std::error_code error;
    std::filesystem::create_directories(path(name), error);
    return path(name);
  }
  // Writes a file below the directory; returns its path.
  std::string write(const std::string& name, const std::string& bytes) const {
    writeFile(path(name), bytes);
    return path(name);
  }

 private:
  std::string path_;
};

}  // namespace vdtest
