// Shared pieces of the fuzz targets: the input as text and as lines, a
// check that stops the run with the failing property, and a scratch file
// for the readers that take a path.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vd::fuzz {

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input split after every line feed (the line feed stays with its
// line, as a line reader delivers it); a last piece without one counts.
inline std::vector<std::string> lines(const std::string& in) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < in.size()) {
    size_t nl = in.find('\n', start);
    size_t end = nl == std::string::npos ? in.size() : nl + 1;
    out.push_back(in.substr(start, end - start));
    start = end;
  }
  return out;
}

// The same without the line feed.
inline std::string chomp(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A property of the code under test that must hold for every input: a
// violation is a finding like a crash.
[[noreturn]] inline void violated(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
  std::abort();
}
#define VD_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::vd::fuzz::violated(#cond, __FILE__, __LINE__))

// One file per process, rewritten for every input, removed at exit. Lives
// in TMPDIR (or /tmp).
class ScratchFile {
 public:
  ScratchFile() {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/vd-fuzz-XXXXXX";
    int fd = ::mkstemp(path_.data());
    if (fd < 0) {
      std::perror("mkstemp");
      std::abort();
    }
    ::close(fd);
  }
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Replaces the content; returns the path.
  const std::string& write(const uint8_t* data, size_t size) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      std::perror(path_.c_str());
      std::abort();
    }
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd, data + done, size - done);
      if (n <= 0) {
        std::perror(path_.c_str());
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vd::fuzz
