/*
 * Closes descriptors and streams through owners that give up their handle before an explicit
 * close, and builds file reading and directory listing on them. A failed open leaves an owner
 * empty, and the operations turn that into a FileError while errno still holds the reason.
 * Directory creation starts at the leaf and calls itself for a missing parent.
 */
#include "runtime/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vd {

std::string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

FileError::FileError(const std::string& path, int error)
    : Exception(path + ": " + errorText(error)), path_(path), error_(error) {}

void FileDescriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool FileDescriptor::close() {
  // Released first, so the destructor cannot close the same number again after a failure, when it
  // may already belong to another file.
  int f = release();
  return f < 0 || ::close(f) == 0;
}

StdioFile::StdioFile(const std::string& path, const char* mode) : f_(std::fopen(path.c_str(), mode)) {}

void StdioFile::reset(FILE* f) {
  if (f_) std::fclose(f_);
  f_ = f;
}

bool StdioFile::close() {
  FILE* f = release();
  return !f || std::fclose(f) == 0;
}

DirectoryStream::DirectoryStream(const std::string& path) : d_(::opendir(path.c_str())) {}

DirectoryStream DirectoryStream::fromDescriptor(int fd) {
  DirectoryStream stream;
  stream.d_ = ::fdopendir(fd);
  if (!stream.d_ && fd >= 0) {
    // close() may overwrite errno, and the caller needs the reason fdopendir gave.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return stream;
}

struct dirent* DirectoryStream::next() { return d_ ? ::readdir(d_) : nullptr; }

void DirectoryStream::reset() {
  if (d_) ::closedir(d_);
  d_ = nullptr;
}

std::string readWholeFile(const std::string& path, std::size_t maxBytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw FileError(path, errno);
  std::string text;
  char buffer[65536];
  while (text.size() < maxBytes) {
    // The last read is cut to the limit: with maxBytes 70000, a full first read of 65536 leaves
    // 4464 to ask for.
    const std::size_t want = std::min(sizeof buffer, maxBytes - text.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(path, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<std::string> listDirectory(const std::string& path) {
  DirectoryStream dir(path);
  if (!dir.valid()) throw FileError(path, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* e = dir.next();
    if (!e) {
      if (errno != 0) throw FileError(path, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  return names;
}

namespace {

bool isDirectoryAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One mkdir; an existing directory counts as made.
int makeOne(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return 0;
  if (errno != EEXIST) return errno;
  // EEXIST also comes for a plain file; stat follows links, so a link to a directory passes.
  return isDirectoryAt(path) ? 0 : ENOTDIR;
}

}  // namespace

void makeDirectories(const std::string& pathIn, mode_t mode) {
  std::string path = pathIn;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty()) return;
  // From the leaf upwards: where the parents exist, one mkdir does it.
  int error = makeOne(path, mode);
  // ENOENT means a parent is missing. For /a/b/c where only /a exists, the recursion makes /a/b,
  // then c is tried again.
  if (error != ENOENT) {
    if (error != 0) throw FileError(path, error);
    return;
  }
  const size_t slash = path.rfind('/');
  // No parent is left to create: the path is a bare name or sits directly under the root.
  if (slash == std::string::npos || slash == 0) throw FileError(path, error);
  makeDirectories(path.substr(0, slash), mode);
  error = makeOne(path, mode);
  if (error != 0) throw FileError(path, error);
}

void makeParentDirs(const std::string& path, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  makeDirectories(path.substr(0, slash), mode);
}

}  // namespace vd
