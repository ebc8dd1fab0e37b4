// File helpers of the spool: an owned descriptor, directory creation with
// mode 0700 and tree removal that never follows a symbolic link.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/Files.h"  // FileDescriptor
#include "runtime/Text.h"  // isDirectory

namespace vd {

// Keeps the file at `path` under the name `aside` (same file system) until
// restore() or the destructor moves it back; whatever was at `aside` is
// removed first. Nothing is moved when the first rename fails (moved()
// then says false and the file stays where it is).
class MovedAside {
 public:
  MovedAside(std::string path, std::string aside);
  // For a file made at `aside` in the first place: restore() moves it to
  // `path`.
  static std::unique_ptr<MovedAside> alreadyAside(std::string path, std::string aside);
  ~MovedAside() { restore(); }
  MovedAside(const MovedAside&) = delete;
  MovedAside& operator=(const MovedAside&) = delete;

  bool moved() const { return moved_; }
  // Moves the file back to `path`; false when that rename failed.
  // Later calls do nothing and return true.
  bool restore();
  // Removes the file wherever it is (at `aside` when moved, else at
  // `path`); nothing is moved back afterwards.
  void discard();

 private:
  MovedAside() = default;
  std::string path_, aside_;
  bool moved_ = false;
};

// Creates each missing prefix of path that ends at a '/', then path itself,
// with mode 0700; stops quietly at the first failure.
void makeDirectories(const std::string& path);

// Removes whatever is at path: a file or link is unlinked (a link is never
// followed), a directory is emptied depth-first and removed. `beforeEach`,
// when given, runs before each entry is looked at. Errors are ignored.
void removeTree(const std::string& path, const std::function<void()>& beforeEach = {});

// lstat says something exists at path.
bool pathExists(const std::string& path);
bool isSymbolicLink(const std::string& path);

// Sets access and modification time (seconds) without following a link.
void setFileTimes(const std::string& path, long seconds);
// The same for an open file.
void setFileTimes(int fd, long seconds);

}  // namespace vd
