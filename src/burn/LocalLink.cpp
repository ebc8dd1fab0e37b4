#include "burn/LocalLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "store/Session.h"

namespace vd {

namespace {

// Reads up to n bytes, repeating short reads; returns the count.
size_t readFully(int fd, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

size_t readFully(const ByteReader& stream, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = stream(buf + done, n - done);
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

}  // namespace

LocalLink::~LocalLink() { closeLocal(); }

void LocalLink::closeLocal() {
  if (localFd_ >= 0) ::close(localFd_);
  localFd_ = -1;
  buffer_.reset();
}

std::string LocalLink::publicRealPath(const std::string& path, const struct stat* expected) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string p = real;
  free(real);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IROTH)) return "";
  if (expected && (st.st_dev != expected->st_dev || st.st_ino != expected->st_ino)) return "";
  for (std::string dir = parentPath(p);; dir = parentPath(dir)) {
    if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return "";
    if (dir == "/" || dir.empty()) return p;
  }
}

bool LocalLink::unchanged() const {
  struct stat st;
  return localFd_ >= 0 && ::fstat(localFd_, &st) == 0 && st.st_dev == opened_.st_dev &&
         st.st_ino == opened_.st_ino && st.st_size == opened_.st_size &&
         st.st_mtim.tv_sec == opened_.st_mtim.tv_sec && st.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec;
}

void LocalLink::putFileStart(Session& session, const std::string& sessionPath,
                             const std::string& localPath, const std::string& peerName) {
  closeLocal();
  linked_ = false;
  compared_ = 0;
  if (localPath.empty() || peerName != "127.0.0.1" || !isSafeRelativePath(sessionPath)) {
    session.putFileStart(sessionPath);
    return;
  }
  std::string local = stripTrailingSlashes(localPath);
  struct stat st;
  int fd = -1;
  // Only a regular file (opening anything else may have side effects)
  // that every local user may read: the comparison must not tell a client
  // anything about files that only the server can read.
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)) < 0) {
    session.putFileStart(sessionPath);
    return;
  }
  struct stat opened;
  std::string real;
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino || (real = publicRealPath(local, &opened)).empty()) {
    ::close(fd);
    session.putFileStart(sessionPath);
    return;
  }
  localPath_ = local;
  realPath_ = real;
  opened_ = opened;
  localFd_ = fd;
  sessionPath_ = sessionPath;
  buffer_ = std::make_unique<char[]>(2 * kCompareLimit);  // upload, local file
}

bool LocalLink::localEndsAt(long long offset) const {
  char c;
  ssize_t r;
  do r = ::pread(localFd_, &c, 1, static_cast<off_t>(offset));
  while (r < 0 && errno == EINTR);
  return r == 0;
}

void LocalLink::storeReceived(Session& session, const char* data, size_t pending) {
  VD_LOG(3, localPath_ + " does not match");
  // The received bytes are taken back from the local file: they can be
  // only while it is the file they were compared with.
  if (!unchanged()) throw Exception(localPath_ + " changed during the upload");
  session.putFileStart(sessionPath_);
  // The bytes compared so far equal the local file's first bytes.
  std::vector<char> piece(65536);
  long long done = 0;
  while (done < compared_) {
    size_t want = static_cast<size_t>(std::min<long long>(compared_ - done, static_cast<long long>(piece.size())));
    ssize_t r = ::pread(localFd_, piece.data(), want, static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw Exception(localPath_ + " changed during the upload");
    session.putFileContinue(piece.data(), static_cast<size_t>(r));
    done += r;
  }
  if (pending > 0) session.putFileContinue(data, pending);
}

bool LocalLink::link(Session& session) {
  // The link goes to the file that was compared, by its real path: the
  // client's path may lead elsewhere by now.
  if (!unchanged()) return false;
  const std::string local = publicRealPath(realPath_, &opened_);
  if (local.empty()) return false;
  const std::string target = sessionPath_;
  closeLocal();
  // Like a stored upload, the link replaces whatever was at the path.
  session.remove(target);
  session.linkFile(local, target);
  linked_ = true;
  return true;
}

std::string LocalLink::putFileContinue(Session& session, const ByteReader& stream, long long count) {
  if (linked_) {
    discardStream(stream, count);
    return "file linked";
  }
  if (!comparing()) {
    session.copyFromStream(stream, count);
    return "file continued";
  }
  while (count > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(count, static_cast<long long>(kCompareLimit)));
    size_t got = readFully(stream, buffer_.get(), n);
    count -= static_cast<long long>(got);
    if (got < n) throw Exception("unexpected end of inStream");
    char* local = buffer_.get() + kCompareLimit;
    size_t have = readFully(localFd_, local, n);
    if (have < n || memcmp(local, buffer_.get(), n) != 0) {
      // Fall back to a normal upload of everything received.
      try {
        storeReceived(session, buffer_.get(), n);
      } catch (...) {
        closeLocal();
        discardStream(stream, count);
        throw;
      }
      closeLocal();
      session.copyFromStream(stream, count);
      return "file continued";
    }
    compared_ += static_cast<long long>(n);
  }
  return localEndsAt(compared_) ? "file linked" : "file continued";
}

void LocalLink::putFileEnd(Session& session, int mode, long time) {
  if (linked_) return;
  if (!comparing()) {
    session.putFileEnd(mode, time);
    return;
  }
  if (localEndsAt(compared_) && link(session)) return;
  try {
    storeReceived(session, nullptr, 0);
  } catch (...) {
    closeLocal();
    throw;
  }
  closeLocal();
  session.putFileEnd(mode, time);
}

}  // namespace vd
