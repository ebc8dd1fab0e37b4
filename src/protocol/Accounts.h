// The accounts file (one "ID:hash:e-mail" line per account) and the PAM
// check. One Accounts object exists in the process; every operation takes
// its mutex for the whole file access.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vd {

class FileEnv;

class Accounts {
 public:
  // Rewrites of the file go through `env` (the system's when null), so
  // that a test can fill the disk.
  explicit Accounts(std::string path, std::shared_ptr<FileEnv> env = nullptr);

  const std::string& path() const { return path_; }

  // ResetNeeded: an entry of the old form whose 8 significant characters
  // match a longer password; the old form cannot tell whether the rest is
  // right, so such a login is refused until the password is set anew.
  enum class Verdict { Accepted, UnknownUser, InvalidPassword, ResetNeeded };
  static constexpr const char* kResetNeededText =
      "The stored password has an old form; ask the administrator to reset it.";

  // Appends an account. "ID already in use." when the ID exists;
  // "Cannot write to the accounts file." (help: the path and the reason)
  // when it cannot be appended to. A missing file counts as empty: the
  // first add creates it. As for a rewrite, while root a link at the path
  // (symbolic, or a file with other names) is refused, and only a regular
  // file is written.
  void add(const std::string& id, const std::string& hash, const std::string& email);
  // Replaces the hash, keeping the e-mail. An unknown ID changes nothing.
  void setPassword(const std::string& id, const std::string& hash);
  // Checks a clear password against the stored hash of either form. An
  // entry of the old form accepts a password of at most 8 characters only
  // (ResetNeeded for a longer one that matches) and is then rewritten in
  // the new form, unless the entry changed since it was read: then the
  // password is checked again against the entry as it is now (a password
  // set meanwhile wins; a failed rewrite is logged and does not refuse the
  // login). `key` receives the stored hash as it is afterwards.
  Verdict verify(const std::string& id, const std::string& password, std::string* key = nullptr);
  // verify, with "Unknown user." / "Invalid password." / kResetNeededText
  // as Exceptions.
  void check(const std::string& id, const std::string& password, std::string* key = nullptr);
  // Deletes every line of the ID; all other bytes stay as they were.
  void remove(const std::string& id);
  // Looks the ID up under the mutex: false (and empty outputs) when there
  // is no entry.
  bool lookup(const std::string& id, std::string* hash, std::string* email);

  // The stored form of a new password: a full crypt string of a modern
  // method (yescrypt, else SHA-512 crypt) with a random salt, starting with
  // its "$id$" prefix. Every character of the password counts.
  static std::string hashPassword(const std::string& password);
  // The hash verify() stores when it upgrades an old entry (hashPassword
  // unless set): the slow step, which runs outside the mutex.
  void setUpgradeHasher(std::function<std::string(const std::string&)> hasher);
  // The old stored form, still accepted when read: DES crypt with the salt
  // "q7" without the two salt characters (11 characters, never a "$" in
  // front). Only the first 8 characters of the password count.
  static std::string legacyHash(const std::string& password);
  static bool isLegacyHash(const std::string& stored) { return stored.empty() || stored[0] != '$'; }
  // True when `password` gives the stored hash (either form), compared in
  // constant time.
  static bool passwordMatches(const std::string& password, const std::string& stored);
  // ":" (and a line end) becomes "_", so a field never contains the
  // separator nor starts a new line.
  static std::string replaceColons(std::string text);
  // One line of the file split into ID, hash and e-mail; false when the ID
  // or the hash is empty or the second ":" is missing. The e-mail may be
  // empty (accounts made by the account tool have none).
  static bool parseLine(const std::string& line, std::string* id, std::string* hash,
                        std::string* email);

 private:
  // Callers hold mutex_. size as the output buffer size (at least 20).
  void getByID(const std::string& id, std::string* hash, std::string* email, int size,
               bool missingFileIsEmpty = false);
  // With `expectedHash`, the rewrite happens only while the ID's first
  // line still holds that hash, judged on the very text that is rewritten;
  // returns false (nothing written) when it does not.
  bool replaceEntry(const std::string& id, const std::string& newText,
                    const std::string* expectedHash = nullptr);

  std::string path_;
  std::shared_ptr<FileEnv> env_;
  std::function<std::string(const std::string&)> upgradeHasher_;
  std::mutex mutex_;
};

// Writes `text` as the whole new content of the accounts file at `path`
// with writeFileSafely: a new file beside it replaces the old one by
// rename (keeping its mode and, where the process may give it, its
// owner), so a crash leaves either the old or the new file; where no file
// can be made there (a directory the daemon user cannot write, an
// accounts file given to it with chown) the file is rewritten in place
// so that a failure leaves the old text. While root, a link at the path
// is refused. Throws "Cannot write " + path.
void writeAccountsText(FileEnv& env, const std::string& path, const std::string& text);

// Failed logins per client address and account. Once a key (an address
// together with the account it names) has failed, each of its later
// attempts is given a turn: the turns of one key are spaced by a delay
// that doubles with every failure (from `base` up to `cap`), however many
// connections the address opens. At most `atOnce` attempts of a key are
// under way at a time (waiting for their turn or being checked); a further
// one is refused at once with the time to wait instead of being queued.
// An attempt waits for its turn by sleeping in its own connection thread,
// holding no lock, so other keys are never slowed down. A key without
// failures for `forget` starts afresh, and so does a key whose attempt
// succeeded: the right password of one account (own or not) resets only
// that account's count from that address.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultAtOnce = 2;
  explicit LoginThrottle(Clock::duration base = std::chrono::seconds(1),
                         Clock::duration cap = std::chrono::seconds(16),
                         Clock::duration forget = std::chrono::minutes(15),
                         int atOnce = kDefaultAtOnce);

  // One admitted attempt. While it lives it counts among its key's
  // attempts under way.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt();
    // When the attempt may be checked (now, for a key without failures).
    Clock::time_point turn() const { return turn_; }
    // Sleeps until the turn.
    void wait() const;
    // A refused attempt: the key's later turns are spaced further.
    void failed(Clock::time_point now = Clock::now());
    // The right password: the key starts afresh.
    void succeeded();

   private:
    friend class LoginThrottle;
    Attempt(LoginThrottle* throttle, std::string key, Clock::time_point turn)
        : throttle_(throttle), key_(std::move(key)), turn_(turn) {}
    LoginThrottle* throttle_;
    std::string key_;
    Clock::time_point turn_;
  };

  // Admits an attempt of `account` from `address` and reserves its turn.
  // Throws busyText(seconds to the key's next free turn, at least 1) when
  // atOnce attempts of the key are under way already.
  Attempt admit(const std::string& address, const std::string& account,
                Clock::time_point now = Clock::now());
  // Records a refused attempt of the key outside an Attempt (PAM errors
  // that are no refusal are not recorded).
  void failed(const std::string& address, const std::string& account,
              Clock::time_point now = Clock::now());
  // The spacing the key's turns have now; zero without failures.
  Clock::duration delayFor(const std::string& address, const std::string& account);

  // "Too many login attempts at once; try again in N seconds" (the
  // protocol's reply text), and the N read back from such a text.
  static std::string busyText(long long seconds);
  static std::optional<long long> busySeconds(const std::string& text);

 private:
  struct Entry {
    int failures = 0;
    int underWay = 0;
    Clock::time_point nextTurn{}, lastFailure{};
  };
  static std::string keyOf(const std::string& address, const std::string& account);
  Clock::duration delayOf(int failures) const;
  // Callers hold mutex_.
  bool forgotten(const Entry& e, Clock::time_point now) const;
  void makeRoom(const std::string& key, Clock::time_point now);
  void recordFailure(const std::string& key, Clock::time_point now);
  void release(const std::string& key);
  void reset(const std::string& key);

  Clock::duration base_, cap_, forget_;
  int atOnce_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// The daemon's one throttle; it outlives the accounts objects of reloads.
LoginThrottle& loginThrottle();

// Password check through the system's PAM stack, service "vidivovad".
// One conversation at a time.
class PAM4VIDivovad {
 public:
  // Returns when PAM accepts; throws "Cannot initialize PAM subsystem !" or
  // "Could not authenticate with PAM".
  static void check(const std::string& user, const std::string& password);
};

// Runs the mail program (no shell; the address after "--") with `body` on
// its standard input; returns its exit status, -1 when it could not run.
int sendMail(const std::string& subject, const std::string& address, const std::string& body);

}  // namespace vd
