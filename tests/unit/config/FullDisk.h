// A disk for the configuration directory's files that fills up: writes that
// make a file grow use up `freeBytes` and end with a short write and then
// ENOSPC; overwriting bytes a file already has costs nothing. With
// `directoryWritable` off no new file can be made (EACCES), as in a
// directory that belongs to root while the daemon runs as its own user.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/SafeFile.h"

namespace vdtest {

class FullDisk : public vd::FileEnv {
 public:
  explicit FullDisk(long long freeBytes) : freeBytes(freeBytes) {}

  long long freeBytes;
  bool directoryWritable = true;
  bool fsyncFails = false;
  int newFiles = 0;  // files made through this disk

  int openAt(int dirFd, const std::string& name, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && !directoryWritable) {
      errno = EACCES;
      return -1;
    }
    int fd = ::openat(dirFd, name.c_str(), flags, mode);
    if (fd >= 0 && (flags & O_CREAT)) ++newFiles;
    return fd;
  }

  ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    long long room = st.st_size + freeBytes - static_cast<long long>(offset);
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    size_t allowed = static_cast<long long>(length) > room ? static_cast<size_t>(room) : length;
    ssize_t n = ::pwrite(fd, data, allowed, offset);
    if (n > 0) {
      long long grown = static_cast<long long>(offset) + n - st.st_size;
      if (grown > 0) freeBytes -= grown;
    }
    return n;
  }

  int fsync(int fd) override {
    if (fsyncFails) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  }
};

}  // namespace vdtest
