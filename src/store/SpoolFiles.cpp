#include "store/SpoolFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vd {

MovedAside::MovedAside(std::string path, std::string aside) : path_(std::move(path)), aside_(std::move(aside)) {
  // rename replaces a file or link at `aside` itself; only a directory
  // there (or a directory to move) needs it cleared first.
  moved_ = ::rename(path_.c_str(), aside_.c_str()) == 0;
  if (!moved_ && errno != ENOENT) {
    removeTree(aside_);
    moved_ = ::rename(path_.c_str(), aside_.c_str()) == 0;
  }
}

std::unique_ptr<MovedAside> MovedAside::alreadyAside(std::string path, std::string aside) {
  std::unique_ptr<MovedAside> held(new MovedAside());
  held->path_ = std::move(path);
  held->aside_ = std::move(aside);
  held->moved_ = true;
  return held;
}

bool MovedAside::restore() {
  if (!moved_) return true;
  moved_ = false;
  return ::rename(aside_.c_str(), path_.c_str()) == 0;
}

void MovedAside::discard() {
  removeTree(moved_ ? aside_ : path_);
  moved_ = false;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}


bool isSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

void makeDirectories(const std::string& path) {
  try {
    makeDirectories(path, 0700);
  } catch (const FileError&) {
    // Quietly: the caller's next step fails and says so.
  }
}

void removeTree(const std::string& path, const std::function<void()>& beforeEach) {
  if (beforeEach) beforeEach();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // O_NOFOLLOW: should the directory have been swapped for a link since
  // the lstat, it is not entered.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<std::string> names;
    {
      DirectoryStream dir = DirectoryStream::fromDescriptor(fd);
      while (struct dirent* e = dir.next()) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
    }
    for (const std::string& name : names) removeTree(path + "/" + name, beforeEach);
  }
  ::rmdir(path.c_str());
}

void setFileTimes(const std::string& path, long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void setFileTimes(int fd, long seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::futimens(fd, times);
}

}  // namespace vd
