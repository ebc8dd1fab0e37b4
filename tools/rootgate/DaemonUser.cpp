/*
 * Decides whether a calling uid may be served by comparing it with the uid of the user named in a
 * configuration file. checkCaller tests the file's directory, then the opened file, and only then
 * hands the text to userFromConfigText and looks the name up. Refusals travel as text, and an
 * empty string means the caller is accepted.
 */
#include "DaemonUser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vd::helper {

namespace {

// '\r' counts as blank, so "user = bob\r\n" yields "bob".
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Root's, and writable by nobody else.
bool trusted(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string userFromConfigText(const std::string& text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    size_t keyStart = i;
    while (i < line.size() && !blank(line[i]) && line[i] != '=') ++i;
    std::string key = line.substr(keyStart, i - keyStart);
    if (strcasecmp(key.c_str(), "user") != 0) continue;
    while (i < line.size() && (blank(line[i]) || line[i] == '=')) ++i;
    std::string value = line.substr(i);
    while (!value.empty() && blank(value.back())) value.pop_back();
    // The first user line decides even when its value is empty; checkCaller then keeps the default
    // name.
    return value;
  }
  return "";
}

std::string configRootPath(const char* builtIn) {
  if (getuid() == geteuid() && getgid() == getegid()) {
    const char* env = getenv("VD_HELPER_CONFIG_ROOT");
    if (env && env[0] == '/') return env;
  }
  return builtIn;
}

std::string checkCaller(uid_t caller, const std::string& configRoot) {
  if (caller == 0) return "";
  struct stat dirSt;
  const std::string dir = parentOf(configRoot);
  // Whoever can write the directory could replace the file, so the file's own owner and mode are
  // not enough.
  if (stat(dir.c_str(), &dirSt) != 0 || !trusted(dirSt))
    return "the directory " + dir + " is not root's alone";
  std::string name = kDefaultDaemonUser;
  int fd = open(configRoot.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // fstat looks at the open descriptor, so the file tested is the file read even if the path is
    // replaced meanwhile.
    struct stat st;
    std::string text;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trusted(st) && st.st_size < (1 << 20);
    if (ok) {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
      // 0 is the end of the file; after a read error the partial text is refused, not parsed.
      ok = n == 0;
    }
    close(fd);
    if (!ok) return configRoot + " is not a file of root's alone";
    const std::string named = userFromConfigText(text);
    if (!named.empty()) name = named;
  } else if (errno != ENOENT) {
    // Only a missing file leaves the default user in force; one that cannot be opened is a
    // refusal.
    return configRoot + ": " + strerror(errno);
  }
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // A return of 0 with found still null means that no such user exists.
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return "the daemon user \"" + name + "\" does not exist";
  if (found->pw_uid != caller)
    return "uid " + std::to_string(caller) + " is not the daemon user \"" + name + "\" of " +
           configRoot;
  return "";
}

}  // namespace vd::helper
