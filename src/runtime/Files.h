// The file and directory half of the I/O kit: owners for a descriptor, a
// stdio stream and a directory stream, and the few whole-file and
// directory operations every folder needs. Failures are FileError
// exceptions whose message is "<path>: <the system's reason>" and which
// keep the errno value, so that a caller can tell a missing file from
// another fault and still throw or log its own text.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace vd {

class FileError : public Exception {
 public:
  FileError(const std::string& path, int error);
  int error() const { return error_; }  // the errno value
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int error_;
};

// The system's text for an errno value ("No such file or directory").
std::string errorText(int error);

// An owned file descriptor, closed by the destructor. close() reports the
// error some file systems give only there.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.release()) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // Closes now; false (errno set) when close(2) failed. Holds nothing after.
  bool close();

 private:
  int fd_ = -1;
};

// An owned stdio stream (fopen, fdopen), closed by the destructor.
class StdioFile {
 public:
  StdioFile() = default;
  explicit StdioFile(FILE* f) : f_(f) {}
  // fopen(path, mode); check valid() (errno tells why it failed).
  StdioFile(const std::string& path, const char* mode);
  ~StdioFile() { reset(); }
  StdioFile(StdioFile&& o) noexcept : f_(o.release()) {}
  StdioFile& operator=(StdioFile&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  StdioFile(const StdioFile&) = delete;
  StdioFile& operator=(const StdioFile&) = delete;

  FILE* get() const { return f_; }
  bool valid() const { return f_ != nullptr; }
  explicit operator bool() const { return valid(); }
  FILE* release() {
    FILE* f = f_;
    f_ = nullptr;
    return f;
  }
  void reset(FILE* f = nullptr);
  // fclose now; false when it failed (a write that could not be flushed).
  bool close();

 private:
  FILE* f_ = nullptr;
};

// An owned directory stream, closed by the destructor. Reads its names
// one at a time, "." and ".." included, in the order the system gives.
class DirectoryStream {
 public:
  DirectoryStream() = default;
  // opendir(path); check valid() (errno tells why it failed).
  explicit DirectoryStream(const std::string& path);
  // fdopendir(fd): the stream owns fd from here on, also when it fails.
  static DirectoryStream fromDescriptor(int fd);
  ~DirectoryStream() { reset(); }
  DirectoryStream(DirectoryStream&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  DirectoryStream& operator=(DirectoryStream&& o) noexcept {
    if (this != &o) {
      reset();
      d_ = o.d_;
      o.d_ = nullptr;
    }
    return *this;
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  bool valid() const { return d_ != nullptr; }
  // The next entry, or nullptr at the end (or after a read error).
  struct dirent* next();
  void reset();

 private:
  DIR* d_ = nullptr;
};

// The whole content of the file at `path` (links followed), at most
// `maxBytes` of it. Throws FileError when it cannot be opened or read
// (a directory gives "Is a directory").
std::string readWholeFile(const std::string& path,
                          std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// The names in the directory at `path`, without "." and "..", in the order
// the system gives them. Throws FileError when it cannot be opened or read.
std::vector<std::string> listDirectory(const std::string& path);

// mkdir -p: creates `path` and every missing directory above it with
// `mode` (before the umask). An existing directory, or a link to one, is
// fine. Throws FileError naming the directory that could not be made
// ("Not a directory" when a file is in the way).
void makeDirectories(const std::string& path, mode_t mode);
// makeDirectories for the directory that holds `path` (everything before
// its last '/'); nothing for a name without one.
void makeParentDirs(const std::string& path, mode_t mode);

}  // namespace vd
