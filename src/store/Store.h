// The spool directory: session slots and the queue of clients waiting for
// one, the session IDs, the spool's space accounting and the eviction of
// old inactive sessions. One Store exists per configuration; every write of
// uploaded data passes through write(). Any thread may call the public
// operations; the status pages read the counters without the lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "store/Queue.h"
#include "store/SpoolEnv.h"

namespace vd {

class Session;
struct SessionInfo;

// The owner part of a session ID, a one-to-one image of the owner text (so
// that no owner can reach another's sessions): letters, digits and '.'
// stay, every other byte becomes '_' and two upper-case hexadecimal
// digits. A result longer than kMaxOwnerPart characters becomes its first
// 29 characters, "__" and 32 hexadecimal digits of the owner's SHA-256.
constexpr size_t kMaxOwnerPart = 63;
std::string sessionOwnerPart(const std::string& owner);
// sessionOwnerPart(owner) + "-" + name with every '/' and '-' of the name
// replaced by '_'; the whole ID keeps at most 64 characters (the name is
// cut). The first '-' separates owner and name.
std::string sessionId(const std::string& owner, const std::string& name);
// Kilobytes of a chunk of n bytes: (n - 1) / 1024 + 1, 0 for n <= 0.
long long kilobytesOf(long long bytes);

struct SessionCounters {
  int files = 0;
  int tracks = 0;
  long long sizeInKBytes = 0;
};

class Store {
 public:
  // Reads spoolDir and maxOpenSessions from cfg, the spool limits from its
  // caches. The space accounting comes from the files on disk: each session
  // directory is cleared of what a killed daemon left in it, measured, and
  // its info file corrected where it disagrees. The spool directory and the
  // session directories, when they belong to the daemon's user, lose the
  // group's write and all others' permissions (0700, or 0750 with the
  // group). Throws "spoolDir does not exist", "can't create imageFile",
  // "can't stat imageFile", "can't stat spoolDir",
  // "internal error: can't read sessionInfo".
  explicit Store(Config& cfg = ::vd::config, std::shared_ptr<SpoolEnv> env = SpoolEnv::system());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Queues the connection for a slot (rank hints and cancel through the
  // client), then opens the session owner/name. Throws "too many users at
  // the same time", "Waiting for session cancelled.",
  // "The session ID is already active.", "Cannot get session directory.",
  // "internal error in Store::createSession3".
  //
  // Who asks, for the quotas: an account holds at most maxSessionsPerUser
  // slots and a client address at most maxSessionsPerAddress (0: no quota),
  // so that one client cannot take every slot; beyond that the request is
  // refused at once with "N sessions (the maximum) are open for WHO".
  struct Asker {
    std::string account;  // "" for anonymous use
    std::string address;  // "" when unknown
  };
  std::unique_ptr<Session> createSession(QueueClient& connection, const std::string& owner,
                                         const std::string& name, bool fresh,
                                         const Asker& asker = Asker());
  // Frees the session's slot and lets the next waiter in (Session::close).
  void unregister(Session* session);
  // Throws "Cannot remove an active session.".
  void removeSession(const std::string& id);
  // Accounts and writes uploaded bytes to fd, evicting old sessions when
  // the spool's limits are broken. Throws "out of disk space",
  // "bad file descriptor", "file to big", "hardware error", "unknown error".
  void write(const void* data, size_t length, int fd);
  // Takes back kilobytes that write() accounted for data the session no
  // longer keeps (an upload the store refused and that was removed).
  // Takes the lock.
  void forgetKBytes(long long kilobytes);

  // Replaces the info file of a session directory with the counters: the
  // text is written whole under a temporary name and renamed over the old
  // file, so the file holds either the old or the new counters. A full
  // disk evicts inactive sessions as write() does. Takes the lock. Throws
  // "Cannot write the session info file: " + the reason.
  void saveSessionInfo(const std::string& dir, const SessionInfo& info);

  // Session names (after owner's prefix) in directory order, at most max.
  // Throws "can't open spoolDir". Takes no lock.
  std::vector<std::string> listSessions(const std::string& owner, int max);
  // Counters of the stored session owner/name; zeros when there is none.
  SessionCounters getSessionInfo(const std::string& owner, const std::string& name);

  // --- read without the lock (status pages) ---
  int sessionsTotal() const { return sessionsTotal_.load(); }
  long long sizeInKBytes() const { return sizeInKBytes_.load(); }
  long long maxSizeInKBytes() const { return maxSizeInKBytes_.load(); }
  int openSessions() const { return openSessions_.load(); }
  int maxOpenSessions() const { return maxOpenSessions_; }
  const std::string& spoolDir() const { return spoolDir_; }
  long long blockSize() const { return blockSize_; }
  long long reservedBlocks() const { return reservedBlocks_; }
  bool imageOnSpoolDevice(int writer) const;
  Queue& sessionQueue() { return sessionQueue_; }
  Config& config() { return config_; }

  // The room image files on the spool's file system may still grow into,
  // in blocks.
  long long imageReserveBlocks();

  // --- the caller holds lock() ---
  std::mutex& lock() { return mutex_; }
  std::unique_ptr<Session> createSession3(QueueClient& connection, const std::string& id, bool fresh,
                                          const Asker& asker);
  bool isActive(const std::string& id) const;
  void removeSessionDir(const std::string& id);
  void removeOldestSession();
  void freeSpace();
  void waitWhileWriting();
  void removeTreeOf(const std::string& path);

 private:
  long long blocksFor(long long bytes) const;
  std::string sessionPath(const std::string& id) const;
  void scanSpool();
  // Writes the info file; with `evict`, ENOSPC evicts and retries.
  void writeInfoFile(const std::string& dir, const SessionInfo& info, bool evict);

  std::mutex mutex_;
  Config& config_;
  std::shared_ptr<SpoolEnv> env_;
  std::string spoolDir_;
  int maxOpenSessions_ = 0;
  std::atomic<int> openSessions_{0};
  std::atomic<int> sessionsTotal_{0};
  std::vector<Session*> sessionSlots_;
  std::vector<Asker> slotAskers_;  // beside sessionSlots_
  int maxSessionsPerUser_ = 0, maxSessionsPerAddress_ = 0;
  // Throws when `asker` holds its quota of slots (the caller holds mutex_).
  void checkQuotas(const Asker& asker) const;
  Queue sessionQueue_;
  long long blockSize_ = 0;
  long long reservedBlocks_ = 0;
  std::atomic<long long> maxSizeInKBytes_{0};
  std::atomic<long long> sizeInKBytes_{0};
  std::array<bool, kMaxWriters> imageOnSpoolDevice_{};
};

}  // namespace vd
