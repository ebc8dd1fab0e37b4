#include "protocol/Accounts.h"

#include <sys/stat.h>

#include <cerrno>
#include <crypt.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>

#include <security/pam_appl.h>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd {

namespace {

std::mutex pamMutex;

// Reads the whole file; false when it cannot be opened.
bool readWholeFile(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  text->clear();
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  std::fclose(f);
  return true;
}

}  // namespace

Accounts::Accounts(std::string path) : path_(std::move(path)) {}

std::string Accounts::replaceColons(std::string text) {
  // Line ends are replaced as well: a field can never start a new line.
  for (char& c : text)
    if (c == ':' || c == '\n' || c == '\r') c = '_';
  return text;
}

std::string Accounts::hashPassword(const std::string& password) {
  auto data = std::make_unique<struct crypt_data>();
  std::memset(data.get(), 0, sizeof(struct crypt_data));
  const char* result = crypt_r(password.c_str(), "q7", data.get());
  if (!result || std::strlen(result) < 3 || result[0] == '*')
    throw Exception("Cannot hash the password.");
  return std::string(result + 2);
}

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

void Accounts::getByID(const std::string& wanted, std::string* hash, std::string* email,
                       int size, bool missingFileIsEmpty) {
  if (size < 20) throw Exception::format("Accounts::getByID: size = %d.", size);
  hash->clear();
  email->clear();
  FILE* f = std::fopen(path_.c_str(), "r");
  if (!f) {
    if (missingFileIsEmpty && errno == ENOENT) return;
    throw Exception::format("Cannot open %s.", path_.c_str());
  }
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f)) {
    std::string id, h, e;
    if (!parseLine(buf, &id, &h, &e) || id != wanted) continue;
    const size_t keep = static_cast<size_t>(size - 1);
    *hash = h.substr(0, keep);
    *email = e.substr(0, keep);
    break;
  }
  std::fclose(f);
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
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception("Cannot write to the accounts file.");
  const std::string line = id + ":" + hash + ":" + email + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size())) throw Exception("Cannot write to the accounts file.");
}

void Accounts::setPassword(const std::string& idIn, const std::string& hashIn) {
  const std::string id = replaceColons(idIn), hash = replaceColons(hashIn);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string oldHash, email;
  getByID(id, &oldHash, &email, 1024);
  if (oldHash.empty()) return;
  replaceEntry(id, id + ":" + hash + ":" + email + "\n");
}

void Accounts::check(const std::string& idIn, const std::string& hashIn) {
  const std::string id = replaceColons(idIn), hash = replaceColons(hashIn);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string stored, email;
  getByID(id, &stored, &email, 1024);
  if (stored.empty()) throw Exception("Unknown user.");
  if (stored != hash) throw Exception("Invalid password.");
}

void Accounts::remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  replaceEntry(replaceColons(id), "");
}

void Accounts::replaceEntry(const std::string& id, const std::string& newText) {
  const std::string key = replaceColons(id) + ":";
  std::string text;
  if (!readWholeFile(path_, &text)) throw Exception("Cannot open " + path_);
  size_t pos = 0;
  while ((pos = text.find(key, pos)) != std::string::npos) {
    if (pos == 0 || text[pos - 1] == '\n') {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      text.replace(pos, end - pos, newText);
    }
    pos += 1;
  }
  // The new text goes to a file beside the old one and replaces it in one
  // rename, so a full disk or a crash leaves the old accounts intact.
  struct stat old;
  bool haveOld = ::stat(path_.c_str(), &old) == 0;
  const std::string tmp = path_ + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception("Cannot write " + path_);
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  if (ok && haveOld) {
    ok = ::fchmod(fd, old.st_mode & 07777) == 0;
    if (::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) ok = false;
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw Exception("Cannot write " + path_);
  }
}

// ---------------------------------------------------------------- PAM

namespace {

struct PamCredentials {
  std::string user, password;
};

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

void PAM4VIDivovad::check(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(pamMutex);
  PamCredentials cred{user, password};
  struct pam_conv conv = {conversation, &cred};
  pam_handle_t* handle = nullptr;
  int status = pam_start("vidivovad", user.c_str(), &conv, &handle);
  if (status != PAM_SUCCESS) {
    log.print(3, "PAM4VIDivovad::check() Error initializing the PAM subsysten !");
    throw Exception("Cannot initialize PAM subsystem !");
  }
  status = pam_authenticate(handle, 0);
  if (status == PAM_SUCCESS) {
    pam_end(handle, status);
    return;
  }
  const char* text = pam_strerror(handle, status);
  std::string why = text ? text : "";
  pam_end(handle, status);
  log.printf(4, "PAM4VIDivovad::check() PAM Error: %s", why.c_str());
  throw Exception("Could not authenticate with PAM");
}

// ---------------------------------------------------------------- mail

int sendMail(const std::string& subject, const std::string& address, const std::string& body) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const char* argv[] = {"mail", "-s", subject.c_str(), "--", address.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    ::dup2(pipefd[0], 0);
    int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execvp("mail", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(pipefd[0]);
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::write(pipefd[1], body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vd
