/*
 * Keeps a spool of session directories within a size limit and a number of open sessions, evicting
 * the oldest inactive ones when room runs out. The constructor reads the limits and scans the
 * spool for the starting totals. After that, uploads, info files, openings and removals change
 * those totals under mutex_. A new session waits in sessionQueue_ without that lock, then takes a
 * slot, and unregister gives back both. The helpers that evict or remove expect mutex_ to be held
 * already, while the entry points that lock it must be called without it.
 */
#include "store/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"
#include "status/WriterStatus.h"
#include "store/Session.h"
#include "store/SpoolFiles.h"

namespace vd {

namespace {

constexpr long long kMiB = 1048576;

// Replacing '/' keeps the id a single path component, and replacing '-' leaves the one after the
// owner as the only separator. "a/b" and "a_b" therefore name the same session.
std::string sanitize(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/' || c == '-') c = '_';
  return out;
}

// '_' is not in the set, so it gets escaped too; otherwise an owner containing "_2D" could not be
// told from one containing '-'.
bool keptAsIs(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// The first 32 hexadecimal digits of the SHA-256 digest of text.
std::string digestHex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The loop below reads 16 bytes, so a shorter digest is refused.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
    throw Exception("internal error: no SHA-256 digest");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Entries of a directory except "." and "..", in directory order.
bool listDirectory(const std::string& path, std::vector<std::string>* names) {
  // The vd:: prefix is needed: inside this function the plain name finds only the two-argument
  // version. Names are appended only after the whole listing has succeeded.
  try {
    std::vector<std::string> found = vd::listDirectory(path);
    names->insert(names->end(), found.begin(), found.end());
    return true;
  } catch (const FileError&) {
    return false;
  }
}

// The store's reading of an info file: only the size matters to it.
long long recordedKBytes(const std::string& dir) {
  SessionInfo info;
  if (!readSessionInfo(dir, &info)) throw Exception("internal error: can't read sessionInfo");
  return info.sizeInKBytes;
}

// The daemon's own directory keeps no permission for others and none for
// a group other than the daemon's; its own group may read (0750): uploads
// are private to their owners.
void restrictDirectory(const std::string& path) {
  struct stat st;
  // lstat leaves a symbolic link alone, and a directory owned by another user is not touched.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  const mode_t mode = st.st_mode & 07777;
  // With the daemon's own group, 0775 becomes 0750; with another group it becomes 0700.
  const mode_t banned = st.st_gid == ::getegid() ? 0027 : 0077;
  if ((mode & banned) == 0) return;
  const mode_t tightened = mode & ~banned;
  if (::chmod(path.c_str(), tightened) == 0)
    VD_LOGF(2, "Store: %s was open to other users; mode now %04o", path.c_str(),
               static_cast<unsigned>(tightened));
}

// Restores a directory's times (its place in the eviction order) when
// the scan's clean-up has touched it.
class KeepTimes {
 public:
  explicit KeepTimes(std::string path) : path_(std::move(path)) { known_ = ::stat(path_.c_str(), &before_) == 0; }
  ~KeepTimes() {
    struct stat now;
    if (!known_ || ::stat(path_.c_str(), &now) != 0) return;
    if (now.st_mtim.tv_sec == before_.st_mtim.tv_sec && now.st_mtim.tv_nsec == before_.st_mtim.tv_nsec) return;
    struct timespec times[2] = {before_.st_atim, before_.st_mtim};
    ::utimensat(AT_FDCWD, path_.c_str(), times, 0);
  }
  KeepTimes(const KeepTimes&) = delete;
  KeepTimes& operator=(const KeepTimes&) = delete;

 private:
  std::string path_;
  struct stat before_ {};
  bool known_ = false;
};

// Whole seconds decide first, nanoseconds only on a tie. Equal times give false, so the eviction
// scan keeps the candidate it met first.
bool olderThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}

}  // namespace

// Escapes each byte outside letters, digits and '.' as '_' and two hex digits: "a-b" gives "a_2Db"
// and "a_b" gives "a_5Fb". The result holds no '-', which sessionId and listSessions rely on to
// find where the owner ends.
std::string sessionOwnerPart(const std::string& owner) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : owner) {
    if (keptAsIs(c)) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= kMaxOwnerPart) return out;
  // Too long to keep whole: a prefix for the administrator's eye and a
  // digest of the whole owner. Escapes never produce "__", so this form
  // cannot meet the form of a shorter owner.
  const std::string digest = digestHex(owner);
  // The "__" and the 32 digits take 34 characters, so the result is exactly kMaxOwnerPart long;
  // that constant must not drop below 34.
  out.resize(kMaxOwnerPart - 2 - digest.size());
  return out + "__" + digest;
}

// The id is also the directory name in the spool. An empty name gives the prefix that listSessions
// searches for. The cut at 64 characters means that names differing only beyond it share one
// session.
std::string sessionId(const std::string& owner, const std::string& name) {
  std::string id = sessionOwnerPart(owner) + "-" + sanitize(name);
  if (id.size() > 64) id.resize(64);
  return id;
}

// Rounds up without adding to a large value first, so it cannot overflow: 1 and 1024 bytes give 1,
// 1025 give 2.
long long kilobytesOf(long long bytes) { return bytes > 0 ? (bytes - 1) / 1024 + 1 : 0; }

Store::Store(Config& cfg, std::shared_ptr<SpoolEnv> env) : config_(cfg), env_(std::move(env)) {
  spoolDir_ = config_.getActiveValue("spoolDir");
  maxOpenSessions_ = config_.getActiveInt("maxOpenSessions");
  // A negative count would turn into a huge size in the assign calls below.
  if (maxOpenSessions_ < 0) maxOpenSessions_ = 0;
  sessionSlots_.assign(maxOpenSessions_, nullptr);
  slotAskers_.assign(maxOpenSessions_, Asker());
  maxSessionsPerUser_ = config_.getActiveInt("maxSessionsPerUser");
  maxSessionsPerAddress_ = config_.getActiveInt("maxSessionsPerAddress");

  FsStats fs;
  // The block size is a divisor from here on, so zero is refused together with a failed query.
  if (!env_->statfs(spoolDir_, &fs) || fs.blockSize <= 0) throw Exception("spoolDir does not exist");
  blockSize_ = fs.blockSize;
  // Converts to file-system blocks, the unit freeSpace compares in: 100 MB with 4096-byte blocks
  // is 25600 blocks.
  reservedBlocks_ = static_cast<long long>(config_.reservedMBytes.load()) * kMiB / blockSize_;
  long long maxSize = static_cast<long long>(config_.maxMBytesInSpoolDir.load()) * 1024;
  sizeInKBytes_ = 0;

  if (!config_.imageOnTheFly) {
    int writers = std::min(config_.writerCount, kMaxWriters);
    for (int j = 0; j < writers; ++j) {
      const std::string& image = config_.writers[j].imageFile;
      // The file must exist for the stat below to tell its device. Truncating it also gives back
      // the blocks of an earlier image.
      int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) throw Exception("can't create imageFile");
      ::close(fd);
      struct stat imageStat, spoolStat;
      if (::stat(image.c_str(), &imageStat) != 0) throw Exception("can't stat imageFile");
      if (::stat(spoolDir_.c_str(), &spoolStat) != 0) throw Exception("can't stat spoolDir");
      VD_LOGF(3, "imageFileDevice = %d, spoolDirDevice = %d", static_cast<int>(imageStat.st_dev),
                 static_cast<int>(spoolStat.st_dev));
      imageOnSpoolDevice_[j] = imageStat.st_dev == spoolStat.st_dev;
      // Each image on the spool's device may grow to a full session, so that much is taken from
      // the limit. With 10000 MB for the spool, 700 MB per session and two such writers, 8600 MB
      // remain.
      if (imageOnSpoolDevice_[j]) maxSize -= static_cast<long long>(config_.maxMBytesPerSession.load()) * 1024;
    }
  }
  maxSizeInKBytes_ = maxSize;
  scanSpool();
  VD_LOGF(3, "sessionsTotal=%d, sizeInKBytes = %lld, reservedBlocks = %lld", sessionsTotal_.load(),
             sizeInKBytes_.load(), reservedBlocks_);
}

Store::~Store() = default;

// Computes the totals from the disk and repairs stale info files on the way. It works on local
// sums and sets the shared totals once at the end.
void Store::scanSpool() {
  std::vector<std::string> names;
  if (!listDirectory(spoolDir_, &names)) throw Exception("spoolDir does not exist");
  restrictDirectory(spoolDir_);
  int total = 0;
  long long size = 0;
  for (const std::string& name : names) {
    std::string path = pathJoin(spoolDir_, name);
    if (!isSessionDirectory(path)) continue;
    total++;
    restrictDirectory(path);
    SessionInfo recorded;
    if (!readSessionInfo(path, &recorded)) throw Exception("internal error: can't read sessionInfo");
    // The info file may be older than the files (a daemon killed while the
    // session was open, a close on a full disk): the disk is what counts.
    KeepTimes times(path);
    // Leftovers go before the measuring, or their kilobytes would be counted.
    removeSessionLeftovers(path);
    SessionInfo onDisk = measureSessionDirectory(path);
    SessionInfo counted = recorded;
    // The size follows the disk up or down, while files and tracks can only rise: 5 recorded files
    // stay 5 when the disk shows 3.
    counted.sizeInKBytes = onDisk.sizeInKBytes;
    counted.files = std::max(recorded.files, onDisk.files);
    counted.tracks = std::max(recorded.tracks, onDisk.tracks);
    if (!(counted == recorded)) {
      VD_LOGF(2, "Store: %s: info file said %lld KB, %d files, %d tracks; the disk holds %lld KB", name.c_str(),
                 recorded.sizeInKBytes, recorded.files, recorded.tracks, onDisk.sizeInKBytes);
      try {
        // No eviction here: the directories are still being counted, and what a removal subtracts
        // from the totals would be overwritten after the loop.
        writeInfoFile(path, counted, false);
      } catch (const std::exception& e) {
        VD_LOG(1, std::string("Store: ") + e.what());
      }
    }
    size += counted.sizeInKBytes;
  }
  sessionsTotal_ = total;
  sizeInKBytes_ = std::max(0LL, size);
}

void Store::saveSessionInfo(const std::string& dir, const SessionInfo& info) {
  std::lock_guard<std::mutex> g(mutex_);
  writeInfoFile(dir, info, true);
}

// Writes the text to a temporary file and renames it over the old one, so a reader finds either
// the old text or the complete new one. With evict set, the caller must hold mutex_, and a full
// disk costs the oldest inactive session before each new attempt.
void Store::writeInfoFile(const std::string& dir, const SessionInfo& info, bool evict) {
  const std::string path = pathJoin(dir, kSessionInfoFileName);
  const std::string temporary = sessionInfoTemporaryPath(dir);
  const std::string text = formatSessionInfo(info);
  for (;;) {
    int error = 0;
    {
      FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid()) error = errno;
      size_t done = 0;
      while (!error && done < text.size()) {
        ssize_t n = env_->write(fd.get(), text.data() + done, text.size() - done);
        if (n > 0)
          done += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
          continue;
        else
          error = n < 0 ? errno : ENOSPC;  // no progress: the disk is full
      }
      // close can report a write error that came late, so it is checked before the rename. release
      // keeps the destructor from closing the descriptor a second time.
      if (!error && ::close(fd.release()) != 0) error = errno;
    }
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (!error) return;
    ::unlink(temporary.c_str());
    if (error == ENOSPC && evict) {
      try {
        removeOldestSession();
        // Starts over with a truncated temporary file. Each round has removed one session, so the
        // retries for a full disk come to an end.
        continue;
      } catch (const Exception&) {
        // nothing left to evict
      }
    }
    throw Exception(std::string("Cannot write the session info file: ") + std::strerror(error));
  }
}

bool Store::imageOnSpoolDevice(int writer) const {
  return writer >= 0 && writer < kMaxWriters && imageOnSpoolDevice_[writer];
}

std::string Store::sessionPath(const std::string& id) const { return pathJoin(spoolDir_, id); }

// Rounds up to whole blocks: with 4096-byte blocks, 4096 bytes need 1 and 4097 need 2.
long long Store::blocksFor(long long bytes) const { return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1; }

// Counts the open slots of the same account and address; mutex_ must be held. An empty account or
// address matches nothing, and a limit of 0 or less is off. The new session has no slot yet, hence
// >=: with a limit of 2, two open sessions refuse the third.
void Store::checkQuotas(const Asker& asker) const {
  int ofAccount = 0, ofAddress = 0;
  for (size_t i = 0; i < sessionSlots_.size(); ++i) {
    if (!sessionSlots_[i]) continue;
    if (!asker.account.empty() && slotAskers_[i].account == asker.account) ++ofAccount;
    if (!asker.address.empty() && slotAskers_[i].address == asker.address) ++ofAddress;
  }
  if (maxSessionsPerUser_ > 0 && ofAccount >= maxSessionsPerUser_)
    throw Exception(std::to_string(maxSessionsPerUser_) + " sessions (the maximum) are open for " +
                    asker.account);
  if (maxSessionsPerAddress_ > 0 && ofAddress >= maxSessionsPerAddress_)
    throw Exception(std::to_string(maxSessionsPerAddress_) +
                    " sessions (the maximum) are open for " + asker.address);
}

std::unique_ptr<Session> Store::createSession(QueueClient& connection, const std::string& owner,
                                              const std::string& name, bool fresh,
                                              const Asker& asker) {
  std::string id = sessionId(owner, name);
  {
    // Refused at once rather than queued: a waiter would wait for itself.
    std::lock_guard<std::mutex> g(mutex_);
    checkQuotas(asker);
  }
  int number = connection.connectionNumber();
  // After success the number stays queued for as long as the session is open, and unregister
  // removes it. Any failure, in the wait or in createSession3, removes it in the catch block.
  sessionQueue_.push(number);
  try {
    // The wait runs without mutex_, because a closing session needs that lock in unregister to
    // free its slot.
    if (waitForTurn(sessionQueue_, maxOpenSessions_ - 1, number, connection))
      throw Exception("Waiting for session cancelled.");
    std::lock_guard<std::mutex> g(mutex_);
    return createSession3(connection, id, fresh, asker);
  } catch (...) {
    sessionQueue_.remove(number);
    throw;
  }
}

// Needs mutex_ held. The checks come before anything on disk changes, and slot and counters are
// set only once the Session exists, so a throwing constructor leaves no slot taken.
std::unique_ptr<Session> Store::createSession3(QueueClient& connection, const std::string& id, bool fresh,
                                              const Asker& asker) {
  if (isActive(id)) throw Exception("The session ID is already active.");
  checkQuotas(asker);  // another request of the same asker may have come first
  // The slot is found first: a Session made without one would have to be
  // closed again under the lock that its close takes.
  auto slot = std::find(sessionSlots_.begin(), sessionSlots_.end(), nullptr);
  if (slot == sessionSlots_.end()) throw Exception("internal error in Store::createSession3");

  std::string path = sessionPath(id);
  bool kept = false;
  if (isSessionDirectory(path)) {
    if (fresh) {
      removeSessionDir(id);
    } else {
      long now = env_->now();
      // The directory's modification time is its place in the eviction order, so a reopened
      // session becomes the youngest.
      if (now > 0) setFileTimes(path, now);
      // A kept session is already in sessionsTotal_; a fresh one was taken out by removeSessionDir
      // and is counted again below.
      kept = true;
    }
  } else if (pathExists(path)) {
    throw Exception("Cannot get session directory.");
  }
  auto session = std::make_unique<Session>(*this, connection.connectionNumber(), id, path);
  if (!kept) sessionsTotal_++;
  *slot = session.get();
  // slotAskers_ runs parallel to sessionSlots_, so both use the same index.
  slotAskers_[static_cast<size_t>(slot - sessionSlots_.begin())] = asker;
  openSessions_++;
  return session;
}

// Call with mutex_ held. Ids equal directory names, so the eviction can pass in names straight
// from the spool listing.
bool Store::isActive(const std::string& id) const {
  for (Session* s : sessionSlots_)
    if (s && s->sessionId() == id) return true;
  return false;
}

void Store::unregister(Session* session) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto slot = std::find(sessionSlots_.begin(), sessionSlots_.end(), session);
    // A null session would match an empty slot in the search, hence the extra test. The slot's
    // asker may stay behind, as checkQuotas skips empty slots.
    if (session && slot != sessionSlots_.end()) {
      *slot = nullptr;
      openSessions_--;
    } else {
      VD_LOG(3, "internal error in Store::unregister");
    }
  }
  // The queue entry goes after the slot is free, so that the next waiter finds an empty one.
  if (session) sessionQueue_.remove(session->connectionNumber());
}

void Store::removeSession(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  if (isActive(id)) throw Exception("Cannot remove an active session.");
  removeSessionDir(id);
}

// Expects mutex_ to be held and the session to be inactive; the callers check that. Something at
// the path without an info file is removed too, but leaves the totals alone.
void Store::removeSessionDir(const std::string& id) {
  std::string path = sessionPath(id);
  if (isSessionDirectory(path)) {
    // Read first, since the info file disappears with the tree.
    long long recorded = recordedKBytes(path);
    sessionsTotal_--;
    long long size = sizeInKBytes_.load() - recorded;
    sizeInKBytes_ = std::max(0LL, size);
  }
  VD_LOG(3, "remove(" + path + ")");
  removeTreeOf(path);
  VD_LOG(3, "remove(" + path + ")");
}

void Store::removeTreeOf(const std::string& path) {
  // The check runs before each entry, so a long removal pauses when a burn starts to need the
  // disk.
  removeTree(path, [this] { waitWhileWriting(); });
}

// Removes exactly one inactive session or throws. The loops in freeSpace, write and writeInfoFile
// depend on this to end.
void Store::removeOldestSession() {
  std::vector<std::string> names;
  if (!listDirectory(spoolDir_, &names)) throw Exception("can't open spoolDir");
  std::string candidate;
  struct stat candidateStat {};
  for (const std::string& name : names) {
    if (isActive(name)) continue;
    std::string path = pathJoin(spoolDir_, name);
    struct stat st;
    if (!isSessionDirectory(path) || ::stat(path.c_str(), &st) != 0) continue;
    if (candidate.empty() || olderThan(st, candidateStat)) {
      candidate = name;
      candidateStat = st;
    }
  }
  if (candidate.empty()) throw Exception("out of disk space");
  removeSessionDir(candidate);
}

long long Store::imageReserveBlocks() {
  if (config_.imageOnTheFly) return 0;
  long long reserve = 0;
  long long perSession = static_cast<long long>(config_.maxMBytesPerSession.load()) * kMiB;
  int writers = std::min(config_.writerCount, kMaxWriters);
  for (int j = 0; j < writers; ++j) {
    if (!imageOnSpoolDevice_[j]) continue;
    reserve += blocksFor(perSession);
    struct stat st;
    // What the image already occupies is missing from the free blocks, so only the rest is
    // reserved. With 4096-byte blocks, 700 MiB are 179200 blocks; an image of 300 MiB covers 76800
    // of them and leaves 102400.
    if (::stat(config_.writers[j].imageFile.c_str(), &st) == 0) reserve -= blocksFor(st.st_size);
  }
  return reserve;
}

// Evicts one session at a time and measures again, until both the free blocks and the size limit
// are satisfied. It ends otherwise only by the "out of disk space" of removeOldestSession, or
// another failure there.
void Store::freeSpace() {
  for (;;) {
    FsStats fs;
    bool known = env_->statfs(spoolDir_, &fs);
    long long reserve = imageReserveBlocks() + reservedBlocks_;
    long long size = sizeInKBytes_.load(), maxSize = maxSizeInKBytes_.load();
    // A file system that cannot be queried leaves the size rule alone; a
    // really full disk still shows up as ENOSPC in write().
    if (!known) VD_LOG(3, "freeSpace: can't statfs spoolDir");
    if ((!known || fs.availableBlocks > reserve) && size <= maxSize) return;
    VD_LOGF(4, "freeSpace: free = %lld, reserved = %lld", known ? fs.availableBlocks : -1LL, reserve);
    if (size > maxSize) VD_LOGF(4, "sizeInKBytes = %lld, maxSizeInKBytes = %lld", size, maxSize);
    removeOldestSession();
  }
}

void Store::waitWhileWriting() {
  int writers = std::min(config_.writerCount, kMaxWriters);
  for (;;) {
    bool busy = false;
    for (int i = 0; i < writers && !busy; ++i) {
      WriterStatus& w = writerStatus(i);
      // A writing drive holds up disk work only while its buffer level is 99 or lower; at 100 the
      // work may go on.
      busy = w.activity.load() == kWriting && w.fifoLevel.load() <= 99;
    }
    if (!busy) return;
    env_->sleepSeconds(1);
  }
}

void Store::write(const void* data, size_t length, int fd) {
  std::lock_guard<std::mutex> g(mutex_);
  waitWhileWriting();
  // Counted before freeSpace so that the limit covers the new data. Each call rounds up on its
  // own: two writes of 100 bytes count as 2. On an exception the amount stays counted until
  // forgetKBytes takes it back.
  if (length > 0) sizeInKBytes_ += kilobytesOf(static_cast<long long>(length));
  freeSpace();
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    ssize_t n = env_->write(fd, p, left);
    if (n >= 0) {
      // A short write moves on by what was written, and the loop sends the rest.
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        // Leaves only the switch; the loop then repeats the write from the same position.
        break;
      case EBADF:
        throw Exception("bad file descriptor");
      case EFBIG:
        throw Exception("file to big");
      case EIO:
        throw Exception("hardware error");
      case ENOSPC: {
        // The disk is fuller than the accounting knows (other files on it):
        // when the limits still look kept, evict anyway, so that every
        // retry has freed something and the loop ends with
        // "out of disk space" once nothing is left to evict.
        int before = sessionsTotal_.load();
        freeSpace();
        if (sessionsTotal_.load() == before) removeOldestSession();
        break;
      }
      default:
        throw Exception("unknown error");
    }
  }
}

void Store::forgetKBytes(long long kilobytes) {
  if (kilobytes <= 0) return;
  std::lock_guard<std::mutex> g(mutex_);
  // Held at zero, like the subtraction in removeSessionDir, so the total cannot turn negative.
  sizeInKBytes_ = std::max(0LL, sizeInKBytes_.load() - kilobytes);
}

std::vector<std::string> Store::listSessions(const std::string& owner, int max) {
  // The prefix ends in '-', so "bob-" does not match the sessions of "bobby". The names come back
  // in their sanitized form, as stored in the id.
  std::string prefix = sessionId(owner, "");
  std::vector<std::string> names, out;
  if (!listDirectory(spoolDir_, &names)) throw Exception("can't open spoolDir");
  for (const std::string& name : names) {
    if (static_cast<int>(out.size()) >= max) break;
    if (startsWith(name, prefix)) out.push_back(name.substr(prefix.size()));
  }
  return out;
}

SessionCounters Store::getSessionInfo(const std::string& owner, const std::string& name) {
  std::string path = pathJoin(spoolDir_, sessionId(owner, name));
  VD_LOG(3, "dir = " + path);
  SessionCounters counters;
  // An unknown session is no error and gives the initial counters; a path that exists without a
  // readable info file throws.
  if (!pathExists(path)) return counters;
  SessionInfo info;
  if (!readSessionInfo(path, &info)) throw Exception("internal error: Cannot read sessionInfo.");
  counters.files = info.files;
  counters.tracks = info.tracks;
  counters.sizeInKBytes = info.sizeInKBytes;
  return counters;
}

}  // namespace vd
