#include "config/SafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "runtime/Files.h"

namespace vd {

namespace {

class SystemFileEnv : public FileEnv {
 public:
  int openAt(int dirFd, const std::string& name, int flags, mode_t mode) override {
    return ::openat(dirFd, name.c_str(), flags, mode);
  }
  ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) override {
    return ::pwrite(fd, data, length, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
};

// Writes text[from, to) at the same offsets, every write checked.
std::string writeRange(FileEnv& env, int fd, const std::string& text, size_t from, size_t to) {
  size_t done = from;
  while (done < to) {
    ssize_t n = env.pwrite(fd, text.data() + done, to - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemReason(errno);
    }
    if (n == 0) return systemReason(ENOSPC);
    done += static_cast<size_t>(n);
  }
  return "";
}

std::string randomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string s;
  for (int i = 0; i < 8; ++i) s += kChars[random() % (sizeof kChars - 1)];
  return s;
}

void ownBy(int fd, int uid, int gid) {
  if (uid < 0 && gid < 0) return;
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    // The file stays with its creator; the reload's access checks report it.
  }
}

// The existing regular file `base` in dirFd, rewritten in place so that a
// failure leaves its old contents (see writeFileSafely).
std::string rewriteInPlace(FileEnv& env, int dirFd, const std::string& base,
                           const std::string& text, const WriteFileOptions& options) {
  FileDescriptor file(
      env.openAt(dirFd, base, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!file.valid()) return errno == ELOOP ? "is a symbolic link" : systemReason(errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return systemReason(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Root does not write into a file that has other names: one of them may
  // be a file the daemon's user should never reach.
  if (options.refuseLinks && st.st_nlink > 1) return "has other hard links";

  const size_t oldSize = static_cast<size_t>(st.st_size), newSize = text.size();
  if (newSize > oldSize) {
    std::string reason = writeRange(env, file.get(), text, oldSize, newSize);
    if (!reason.empty()) {
      if (::ftruncate(file.get(), static_cast<off_t>(oldSize)) != 0) {
        // Only the appended part is lost; the old text is still in front.
      }
      return reason;
    }
  }
  std::string reason = writeRange(env, file.get(), text, 0, newSize < oldSize ? newSize : oldSize);
  if (!reason.empty()) return reason;
  if (newSize < oldSize && ::ftruncate(file.get(), static_cast<off_t>(newSize)) != 0)
    return systemReason(errno);
  if (env.fsync(file.get()) != 0) return systemReason(errno);
  if (!options.keepMode && ::fchmod(file.get(), options.mode) != 0) {
    // A mode that cannot be set leaves the file's own; the text is written.
  }
  ownBy(file.get(), options.uid, options.gid);
  if (!file.close()) return systemReason(errno);
  return "";
}

}  // namespace

std::shared_ptr<FileEnv> FileEnv::system() {
  static std::shared_ptr<FileEnv> env = std::make_shared<SystemFileEnv>();
  return env;
}

std::string systemReason(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be the buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

std::string escapeHtml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string fileProblemHtml(const std::string& path, const std::string& reason) {
  return escapeHtml(path + ": " + reason);
}

bool isMissing(const std::string& path, std::string* reason) {
  reason->clear();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  *reason = systemReason(errno);
  return false;
}

std::string writeFileSafely(FileEnv& env, const std::string& path, const std::string& text,
                            const WriteFileOptions& options) {
  std::string target = path;
  struct stat old;
  bool exists = ::lstat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return systemReason(errno);
  if (exists && S_ISLNK(old.st_mode)) {
    if (options.refuseLinks) return "is a symbolic link";
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return systemReason(errno);
    target = real;
    std::free(real);
    if (::lstat(target.c_str(), &old) != 0) return systemReason(errno);
  }
  if (exists && !S_ISREG(old.st_mode)) return "is not a regular file";

  size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Read access lets the rename be synced; a directory the process may
  // only search is still good for making and renaming files.
  FileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid() && errno == EACCES)
    dirFd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.valid()) return systemReason(errno);

  std::string tempName;
  FileDescriptor temp;
  for (int attempt = 0; attempt < 100 && !temp.valid(); ++attempt) {
    tempName = "." + base + ".new-" + randomSuffix();
    temp.reset(env.openAt(dirFd.get(), tempName,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temp.valid() && errno != EEXIST) break;
  }
  if (!temp.valid()) {
    // No new file in this directory: rewrite the existing one in place.
    std::string reason = systemReason(errno);
    if (!exists) return reason;
    return rewriteInPlace(env, dirFd.get(), base, text, options);
  }

  std::string reason = writeRange(env, temp.get(), text, 0, text.size());
  bool keepOwnerFailed = false;
  if (reason.empty() && ::fchmod(temp.get(), exists && options.keepMode ? (old.st_mode & 07777) : options.mode) != 0)
    reason = systemReason(errno);
  if (reason.empty()) {
    int uid = options.uid >= 0 ? options.uid : exists ? static_cast<int>(old.st_uid) : -1;
    int gid = options.gid >= 0 ? options.gid : exists ? static_cast<int>(old.st_gid) : -1;
    struct stat now;
    if (::fstat(temp.get(), &now) != 0) {
      reason = systemReason(errno);
    } else if ((uid >= 0 && static_cast<uid_t>(uid) != now.st_uid) ||
               (gid >= 0 && static_cast<gid_t>(gid) != now.st_gid)) {
      bool given = ::fchown(temp.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
      // An existing file whose owner this process cannot give to a new
      // one is rewritten in place instead, so that it keeps its owner.
      keepOwnerFailed = !given && options.uid < 0 && options.gid < 0 && exists;
    }
  }
  if (reason.empty() && !keepOwnerFailed && env.fsync(temp.get()) != 0) reason = systemReason(errno);
  if (!temp.close() && reason.empty()) reason = systemReason(errno);
  if (reason.empty() && !keepOwnerFailed &&
      ::renameat(dirFd.get(), tempName.c_str(), dirFd.get(), base.c_str()) != 0)
    reason = systemReason(errno);
  if (!reason.empty() || keepOwnerFailed) {
    ::unlinkat(dirFd.get(), tempName.c_str(), 0);
    if (reason.empty()) return rewriteInPlace(env, dirFd.get(), base, text, options);
    return reason;
  }
  if (::fsync(dirFd.get()) != 0) {
    // The rename is done; a directory that cannot be synced keeps it too.
  }
  return "";
}

}  // namespace vd
