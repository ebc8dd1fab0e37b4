#include "protocol/Accounts.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <security/pam_appl.h>

#include "config/SafeFile.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"

namespace vd {

namespace {

// Held for the whole of a PAM check, so PAM transactions made through PAM4VIDivovad::check run one
// at a time.
std::mutex pamMutex;

}  // namespace

// A null env selects the system file environment. In the methods below env_ serves only the
// rewrite in replaceEntry; reading and the append in add go straight to path_.
Accounts::Accounts(std::string path, std::shared_ptr<FileEnv> env)
    : path_(std::move(path)), env_(env ? std::move(env) : FileEnv::system()) {}

// Keeps a value inside its own field, since ':' separates fields. "a:b" becomes "a_b", so both
// spellings name the same account; lookups must apply the same replacement as add, or such an id
// would never be found.
std::string Accounts::replaceColons(std::string text) {
  // Line ends are replaced as well: a field can never start a new line.
  for (char& c : text)
    if (c == ':' || c == '\n' || c == '\r') c = '_';
  return text;
}

namespace {

// crypt_r needs its work area zeroed before the first use. The structure is large, so it lives on
// the heap rather than on a thread's stack.
std::unique_ptr<struct crypt_data> newCryptData() {
  auto data = std::make_unique<struct crypt_data>();
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  return data;
}

// getrandom may deliver fewer bytes than asked or be interrupted, so the loop goes on until the
// buffer is full. Any other failure throws, so no salt is made from a partly filled buffer.
void fillRandom(unsigned char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(out + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("Cannot hash the password.");
    done += static_cast<size_t>(n);
  }
}

// Compares without an early exit, so the time does not tell how many
// leading characters of a guess were right.
bool sameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Each differing byte leaves a bit set in diff, and no later byte can clear it: 'a' ^ 'b' is 3,
  // so diff stays non-zero to the end.
  for (size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Makes a new hash with a fresh random salt, so hashing the same password twice gives different
// texts. The result carries method, cost and salt in front, which is what passwordMatches needs to
// repeat the computation.
std::string Accounts::hashPassword(const std::string& password) {
  unsigned char salt[32];
  fillRandom(salt, sizeof salt);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char* rbytes = reinterpret_cast<const char*>(salt);
  // yescrypt where the library has it, else SHA-512 crypt; both at the
  // library's default cost.
  const bool made =
      crypt_gensalt_rn("$y$", 0, rbytes, sizeof salt, setting, sizeof setting) != nullptr ||
      crypt_gensalt_rn("$6$", 0, rbytes, 16, setting, sizeof setting) != nullptr;
  std::memset(salt, 0, sizeof salt);
  if (!made) throw Exception("Cannot hash the password.");
  auto data = newCryptData();
  const char* result = crypt_r(password.c_str(), setting, data.get());
  // Only a text starting with '$' counts as a hash here; crypt_r may report a failure as a text
  // starting with '*' instead of a null pointer.
  if (!result || result[0] != '$') throw Exception("Cannot hash the password.");
  // result points into data, so it must be copied before the work area is wiped.
  std::string hash(result);
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  return hash;
}

// Computes the old form: crypt with the fixed salt "q7", stored without those two leading
// characters. With no random part, equal passwords give equal hashes, which is why verify replaces
// such entries after a successful login.
std::string Accounts::legacyHash(const std::string& password) {
  auto data = newCryptData();
  const char* result = crypt_r(password.c_str(), "q7", data.get());
  // Guards the result + 2 below: a usable result has at least one character after the salt.
  if (!result || std::strlen(result) < 3 || result[0] == '*')
    throw Exception("Cannot hash the password.");
  std::string hash(result + 2);
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  return hash;
}

bool Accounts::passwordMatches(const std::string& password, const std::string& stored) {
  if (stored.empty()) return false;
  if (isLegacyHash(stored)) return sameText(legacyHash(password), stored);
  auto data = newCryptData();
  // The stored hash doubles as the setting: crypt_r reads method, cost and salt from its beginning
  // and ignores the rest.
  const char* result = crypt_r(password.c_str(), stored.c_str(), data.get());
  // A failed crypt gives a text starting with '*', never equal to a hash.
  const bool same = result && result[0] == '$' && sameText(result, stored);
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  return same;
}

// Splits one line at its colons. "ann:H:mail:more" gives id "ann", hash "H" and email "mail";
// anything after a third colon is dropped. A line with fewer than two colons, an empty id or an
// empty hash is refused, and the outputs are then left untouched. The email may be empty.
bool Accounts::parseLine(const std::string& line, std::string* id, std::string* hash,
                         std::string* email) {
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t first = text.find(':');
  if (first == std::string::npos) return false;
  size_t second = text.find(':', first + 1);
  if (second == std::string::npos) return false;
  size_t third = text.find(':', second + 1);
  std::string a = text.substr(0, first);
  std::string b = text.substr(first + 1, second - first - 1);
  std::string c = text.substr(second + 1, third == std::string::npos ? std::string::npos
                                                                     : third - second - 1);
  if (a.empty() || b.empty()) return false;
  *id = a;
  *hash = b;
  *email = c;
  return true;
}

// Scans from the top and takes the first entry whose id matches exactly. Both outputs are cleared
// first and parseLine refuses empty hashes, so an empty hash afterwards means that there is no
// such account. The wanted id must already have passed through replaceColons.
void Accounts::getByID(const std::string& wanted, std::string* hash, std::string* email,
                       int size, bool missingFileIsEmpty) {
  if (size < 20) throw Exception::format("Accounts::getByID: size = %d.", size);
  hash->clear();
  email->clear();
  StdioFile f(path_, "r");
  if (!f) {
    // Only a file that does not exist counts as empty, which lets add create the first account; a
    // file that cannot be read for another reason still throws.
    if (missingFileIsEmpty && errno == ENOENT) return;
    throw Exception::format("Cannot open %s.", path_.c_str());
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f.get())) {
    std::string id, h, e;
    if (!parseLine(buf, &id, &h, &e) || id != wanted) continue;
    // size counts a terminating null as a C buffer would: 1024 keeps up to 1023 characters of each
    // field.
    const size_t keep = static_cast<size_t>(size - 1);
    *hash = h.substr(0, keep);
    *email = e.substr(0, keep);
    break;
  }
}

bool Accounts::lookup(const std::string& id, std::string* hash, std::string* email) {
  std::lock_guard<std::mutex> lock(mutex_);
  getByID(replaceColons(id), hash, email, 1024);
  return !hash->empty();
}

void Accounts::add(const std::string& idIn, const std::string& hashIn, const std::string& emailIn) {
  const std::string id = replaceColons(idIn), hash = replaceColons(hashIn),
                    email = replaceColons(emailIn);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string oldHash, oldEmail;
  getByID(id, &oldHash, &oldEmail, 1024, true);
  if (!oldHash.empty()) throw Exception("ID already in use.");
  // The help names the file and the reason; the protocol sends only the
  // message, the account tools print both.
  auto refuse = [this](const std::string& reason) {
    return Exception("Cannot write to the accounts file.", path_ + ": " + reason);
  };
  // As the rewrite does: root never appends where a link of the daemon
  // user's directory points, and nothing but a regular file is written.
  const bool refuseLinks = ::geteuid() == 0;
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  if (refuseLinks) flags |= O_NOFOLLOW;
  FileDescriptor file(::open(path_.c_str(), flags, 0600));
  if (!file.valid())
    throw refuse(refuseLinks && errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
  struct stat st;
  if (::fstat(file.get(), &st) != 0) throw refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw refuse("is not a regular file");
  if (refuseLinks && st.st_nlink > 1) throw refuse("has other hard links");
  const std::string line = id + ":" + hash + ":" + email + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(file.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int why = n < 0 ? errno : ENOSPC;
      // A cut line would merge with the next one: take it back.
      if (done > 0 && ::ftruncate(file.get(), st.st_size) != 0) {
        // The part stays; the next add starts on a line of its own anyway.
      }
      throw refuse(std::strerror(why));
    }
    done += static_cast<size_t>(n);
  }
  if (!file.close()) throw refuse(std::strerror(errno));
}

// Replaces the hash and carries the email over from the existing entry. An unknown id changes
// nothing and raises no error.
void Accounts::setPassword(const std::string& idIn, const std::string& hashIn) {
  const std::string id = replaceColons(idIn), hash = replaceColons(hashIn);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string oldHash, email;
  getByID(id, &oldHash, &email, 1024);
  if (oldHash.empty()) return;
  replaceEntry(id, id + ":" + hash + ":" + email + "\n");
}

void Accounts::setUpgradeHasher(std::function<std::string(const std::string&)> hasher) {
  std::lock_guard<std::mutex> lock(mutex_);
  upgradeHasher_ = std::move(hasher);
}

Accounts::Verdict Accounts::verify(const std::string& idIn, const std::string& password,
                                   std::string* key) {
  const std::string id = replaceColons(idIn);
  std::string stored, email;
  std::function<std::string(const std::string&)> hasher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    getByID(id, &stored, &email, 1024);
    hasher = upgradeHasher_;
  }
  // The (deliberately slow) hashing runs outside the mutex, so logins of
  // other connections do not queue behind it.
  if (stored.empty()) return Verdict::UnknownUser;
  // At most one upgrade, then one more check against an entry that was
  // changed meanwhile.
  for (bool upgrade = true;; upgrade = false) {
    if (!passwordMatches(password, stored)) return Verdict::InvalidPassword;
    if (!isLegacyHash(stored)) break;
    // The old form saw only 8 characters: a longer password may differ
    // in the rest, so it is neither taken nor stored.
    if (password.size() > 8) return Verdict::ResetNeeded;
    if (!upgrade) break;
    std::string now;
    try {
      const std::string upgraded = hasher ? hasher(password) : hashPassword(password);
      std::lock_guard<std::mutex> lock(mutex_);
      if (replaceEntry(id, id + ":" + upgraded + ":" + email + "\n", &stored)) {
        VD_LOG(3, "Accounts: password hash of " + id + " upgraded");
        stored = upgraded;
        break;
      }
      std::string nowEmail;
      getByID(id, &now, &nowEmail, 1024);
    } catch (const Exception& e) {
      VD_LOG(2, "Accounts: cannot upgrade the password hash of " + id + ": " + e.message());
      break;
    }
    // Changed (a new password, another login's upgrade) or removed since
    // it was read: the entry as it is now decides.
    if (now.empty()) return Verdict::UnknownUser;
    stored = now;
  }
  if (key) *key = stored;
  return Verdict::Accepted;
}

void Accounts::check(const std::string& id, const std::string& password, std::string* key) {
  switch (verify(id, password, key)) {
    case Verdict::UnknownUser: throw Exception("Unknown user.");
    case Verdict::InvalidPassword: throw Exception("Invalid password.");
    case Verdict::ResetNeeded: throw Exception(kResetNeededText);
    case Verdict::Accepted: break;
  }
}

void Accounts::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  replaceEntry(replaceColons(id), "");
}

bool Accounts::replaceEntry(const std::string& id, const std::string& newText,
                            const std::string* expectedHash) {
  const std::string key = replaceColons(id) + ":";
  std::string text;
  try {
    text = readWholeFile(path_);
  } catch (const FileError&) {
    throw Exception("Cannot open " + path_);
  }
  if (expectedHash) {
    // The entry as getByID finds it, in this very text.
    std::string hash;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string i, h, e;
      if (parseLine(text.substr(at, end - at), &i, &h, &e) && i == key.substr(0, key.size() - 1)) {
        hash = h;
        break;
      }
      at = end;
    }
    if (hash != *expectedHash) return false;
  }
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      text.replace(pos, end - pos, newText);
    }
    pos += 1;
  }
  writeAccountsText(*env_, path_, text);
  return true;
}

void writeAccountsText(FileEnv& env, const std::string& path, const std::string& text) {
  WriteFileOptions options;
  options.mode = 0600;
  options.keepMode = true;
  // As for the configuration files: root does not write where a link of
  // the daemon user's directory points.
  options.refuseLinks = ::geteuid() == 0;
  // A non-empty return value is taken as a failure.
  if (!writeFileSafely(env, path, text, options).empty()) throw Exception("Cannot write " + path);
}

// ---------------------------------------------------------------- throttle

LoginThrottle::LoginThrottle(Clock::duration base, Clock::duration cap, Clock::duration forget,
                             int atOnce)
    : base_(base), cap_(cap), forget_(forget), atOnce_(atOnce < 1 ? 1 : atOnce) {}

std::string LoginThrottle::keyOf(const std::string& address, const std::string& account) {
  // A NUL never occurs in an address text nor in a decoded command word.
  return address + '\0' + account;
}

// The first failure costs base_ and each further one doubles it up to cap_. With a base of 1 s and
// a cap of 30 s, three failures give 4 s, and six give 32 s cut to 30 s. The loop stops once the
// cap is reached, so a high count cannot overflow the duration.
LoginThrottle::Clock::duration LoginThrottle::delayOf(int failures) const {
  if (failures <= 0) return Clock::duration::zero();
  Clock::duration d = base_;
  for (int i = 1; i < failures && d < cap_; ++i) d *= 2;
  return std::min(d, cap_);
}

bool LoginThrottle::forgotten(const Entry& e, Clock::time_point now) const {
  return e.underWay == 0 && now >= e.nextTurn &&
         (e.failures == 0 || now - e.lastFailure > forget_);
}

void LoginThrottle::makeRoom(const std::string& key, Clock::time_point now) {
  // The table stays small: forgotten keys go first, then the one with the
  // fewest failures (the oldest of those), so that a flood of new names
  // cannot push out the key that is being guessed at. Keys with attempts
  // under way stay.
  constexpr size_t kMaxKeys = 10000;
  if (entries_.size() < kMaxKeys || entries_.count(key)) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = forgotten(it->second, now) ? entries_.erase(it) : std::next(it);
  if (entries_.size() < kMaxKeys) return;
  auto victim = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.underWay > 0) continue;
    if (victim == entries_.end() || it->second.failures < victim->second.failures ||
        (it->second.failures == victim->second.failures &&
         it->second.lastFailure < victim->second.lastFailure))
      victim = it;
  }
  if (victim != entries_.end()) entries_.erase(victim);
}

LoginThrottle::Attempt LoginThrottle::admit(const std::string& address, const std::string& account,
                                            Clock::time_point now) {
  const std::string key = keyOf(address, account);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second.failures > 0 && now - it->second.lastFailure > forget_ &&
      now >= it->second.nextTurn)
    it->second.failures = 0;  // quiet long enough: a fresh start
  if (it == entries_.end()) {
    makeRoom(key, now);
    it = entries_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.underWay >= atOnce_) {
    // Refused, not queued: the caller may come back once the reserved
    // turns are through.
    const Clock::duration left = std::max(e.nextTurn - now, Clock::duration::zero());
    const long long seconds =
        std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(left).count());
    throw Exception(busyText(seconds));
  }
  ++e.underWay;
  Clock::time_point turn = now;
  if (e.failures > 0) {
    // Take the next turn and reserve the spacing behind it for the
    // attempts that come after this one.
    turn = std::max(now, e.nextTurn);
    e.nextTurn = turn + delayOf(e.failures);
  }
  return Attempt(this, key, turn);
}

void LoginThrottle::recordFailure(const std::string& key, Clock::time_point now) {
  makeRoom(key, now);
  Entry& e = entries_[key];
  if (e.failures > 0 && now - e.lastFailure > forget_) e.failures = 0;
  if (e.failures < 64) ++e.failures;
  e.lastFailure = now;
  // Turns already handed out stay reserved: the next one is never earlier
  // than the last reserved turn plus its spacing.
  e.nextTurn = std::max(e.nextTurn, now + delayOf(e.failures));
}

void LoginThrottle::failed(const std::string& address, const std::string& account,
                           Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  recordFailure(keyOf(address, account), now);
}

void LoginThrottle::release(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.underWay > 0) --it->second.underWay;
  if (it->second.underWay == 0 && it->second.failures == 0) entries_.erase(it);
}

void LoginThrottle::reset(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  it->second.failures = 0;
  it->second.nextTurn = Clock::time_point{};
}

LoginThrottle::Clock::duration LoginThrottle::delayFor(const std::string& address,
                                                       const std::string& account) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(keyOf(address, account));
  return it == entries_.end() ? Clock::duration::zero() : delayOf(it->second.failures);
}

std::string LoginThrottle::busyText(long long seconds) {
  return "Too many login attempts at once; try again in " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds");
}

std::optional<long long> LoginThrottle::busySeconds(const std::string& text) {
  static const std::string kFront = "Too many login attempts at once; try again in ";
  if (text.rfind(kFront, 0) != 0) return std::nullopt;
  const std::string rest = text.substr(kFront.size());
  const size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || digits == std::string::npos || digits > 9) return std::nullopt;
  const std::string unit = rest.substr(digits);
  if (unit != " second" && unit != " seconds") return std::nullopt;
  return std::stoll(rest.substr(0, digits));
}

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : throttle_(other.throttle_), key_(std::move(other.key_)), turn_(other.turn_) {
  other.throttle_ = nullptr;
}

LoginThrottle::Attempt::~Attempt() {
  if (throttle_) throttle_->release(key_);
}

void LoginThrottle::Attempt::wait() const { std::this_thread::sleep_until(turn_); }

void LoginThrottle::Attempt::failed(Clock::time_point now) {
  if (!throttle_) return;
  std::lock_guard<std::mutex> lock(throttle_->mutex_);
  throttle_->recordFailure(key_, now);
}

void LoginThrottle::Attempt::succeeded() {
  if (throttle_) throttle_->reset(key_);
}

// One throttle for the whole process, built at the first call; C++ makes that initialisation
// thread-safe.
LoginThrottle& loginThrottle() {
  static LoginThrottle throttle;
  return throttle;
}

// ---------------------------------------------------------------- PAM

namespace {

struct PamCredentials {
  std::string user, password;
};

// Answers PAM's prompts from the PamCredentials passed as data: hidden input gets the password,
// visible input the user name. PAM takes over the reply array and its strings and releases them
// with free, hence calloc and strdup rather than new.
int conversation(int count, const struct pam_message** messages, struct pam_response** out,
                 void* data) {
  auto* cred = static_cast<PamCredentials*>(data);
  if (count <= 0) return PAM_CONV_ERR;
  auto* replies = static_cast<struct pam_response*>(std::calloc(count, sizeof(struct pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF: answer = cred->password.c_str(); break;
      case PAM_PROMPT_ECHO_ON: answer = cred->user.c_str(); break;
      default: break;
    }
    if (!answer) {
      // On failure PAM receives no replies, so those already made are released here, overwritten
      // first because they may hold the password.
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp) {
          std::memset(replies[j].resp, 0, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_CONV_ERR;
    }
    replies[i].resp = ::strdup(answer);
    replies[i].resp_retcode = 0;
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

// Returns normally when PAM accepts the password and throws otherwise. cred and conv stay on the
// stack until pam_end, because the conversation callback reads them during pam_authenticate.
void PAM4VIDivovad::check(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(pamMutex);
  PamCredentials cred{user, password};
  struct pam_conv conv = {conversation, &cred};
  pam_handle_t* handle = nullptr;
  int status = pam_start("vidivovad", user.c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    VD_LOG(3, "PAM4VIDivovad::check() Error initializing the PAM subsysten !");
    throw Exception("Cannot initialize PAM subsystem !");
  }
  status = pam_authenticate(handle, 0);
  if (status == PAM_SUCCESS) {
    pam_end(handle, status);
    return;
  }
  const char* text = pam_strerror(handle, status);
  // The message is copied while the handle is still open, before pam_end releases it.
  std::string why = text ? text : "";
  pam_end(handle, status);
  VD_LOGF(4, "PAM4VIDivovad::check() PAM Error: %s", why.c_str());
  throw Exception("Could not authenticate with PAM");
}

// ---------------------------------------------------------------- mail

int sendMail(const std::string& subject, const std::string& address, const std::string& body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // The program is run without a shell, so subject and address need no quoting. "--" ends the
  // options, so an address starting with "-" is not read as one.
  const char* argv[] = {"mail", "-s", subject.c_str(), "--", address.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[0], 0);
    // The tool's own output is discarded; if /dev/null cannot be opened, it keeps the caller's
    // output descriptors.
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp("mail", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipefd[0]);
  // The read end was closed in the parent first, so only the child holds it. The loop handles
  // partial writes; if writing fails it stops early, but the child is still waited for below.
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(pipefd[1], body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(pipefd[1]);
  // The write end had to be closed before this wait: mail reads its input to the end, and both
  // sides would otherwise wait for each other.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Gives the tool's exit status, 127 when it could not be executed, or -1 when a signal ended it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vd
