/*
 * Re-reads the configuration and puts it to the test before it is accepted. reload() drives the
 * work: it reads the files, checks directories and tools, activates the values, runs the tools for
 * their versions, detects the writers and activates once more. The checks report trouble by
 * throwing Exception; the first one ends the sequence and reload() stores it as error level 100.
 * Functions that parse a version take plain lines and need no Config, while those that run a tool
 * collect its output first and take the write lock just to store the result. Versions for display
 * are kept apart, in a map with its own mutex.
 */
#include "config/Reload.h"

#include <strings.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/DeviceDetection.h"
#include "config/SafeFile.h"
#include "proc/Process.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

namespace {

// The output and exit result of one finished run; result stays -1 until collect() replaces it.
struct ToolOutput {
  std::vector<std::string> lines;
  int result = -1;
};

// Runs a prepared process to its end and keeps its output lines.
ToolOutput collect(Process& p) {
  ToolOutput out;
  // The output is read to its end before the result is asked for. Each line is copied into a
  // string of its own, so nothing depends on the buffer that readLine() returned.
  p.start();
  while (const char* line = p.readLine(0)) out.lines.emplace_back(line);
  out.result = p.getResult();
  return out;
}

ToolOutput runTool(const std::string& path, const char* arg) {
  Process p(path);
  // addArg() takes a format, so the argument goes through "%s"; a percent sign in it would
  // otherwise be read as a conversion.
  p.addArg("%s", arg);
  return collect(p);
}



// Guards gNamedVersions alone. It is independent of the Config lock, so looking up a version does
// not wait for a writer of the configuration.
std::mutex gVersionsMutex;
std::map<std::string, std::string> gNamedVersions;

// Keeps what the tool's output says about its version for the About page.
void rememberVersion(const std::string& tool, const std::vector<std::string>& lines,
                     const std::vector<std::string>& names) {
  // The parsing is done before the lock is taken, which is then held just for the change of the
  // map.
  std::optional<ToolVersion> v = recogniseToolVersion(lines, names);
  std::lock_guard<std::mutex> lock(gVersionsMutex);
  // A tool whose output is no longer recognised loses its entry; otherwise the version from an
  // earlier reload would still be shown.
  if (v)
    gNamedVersions[tool] = v->text();
  else
    gNamedVersions.erase(tool);
}

// access() judges by the real user and group ids, not by the effective ones.
bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

// Gives the file at path to uid:gid by fchown on what was opened without
// following a link. A link, a file with other hard links or anything but a
// regular file is left alone (root runs this in a directory the daemon's
// user owns); returns why, or "" (also when nothing is there).
std::string giveToUser(const std::string& path, int uid, int gid) {
  // O_NOFOLLOW makes a link at the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return "is a symbolic link";
    return errno == ENOENT ? "" : "cannot be opened: " + systemReason(errno);
  }
  std::string refusal;
  struct stat st;
  // The tests and the fchown all work on the open descriptor, so they concern the same file even
  // if the name is replaced in between. A second hard link is refused because the new owner would
  // show under the other name too.
  if (::fstat(fd, &st) != 0)
    refusal = "cannot be examined: " + systemReason(errno);
  else if (!S_ISREG(st.st_mode))
    refusal = "is not a regular file";
  else if (st.st_nlink > 1)
    refusal = "has other hard links";
  else if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0)
    refusal = "cannot be given away: " + systemReason(errno);
  ::close(fd);
  return refusal;
}

// A directory that cannot be listed counts as empty, so the tree walks judge it by its own mode or
// owner.
std::vector<std::string> directoryEntries(const std::string& path) {
  try {
    return listDirectory(path);
  } catch (const FileError&) {
    return {};
  }
}

// Tests the mode bits of path and of what lies below it, down to depth levels. It calculates from
// stat() instead of trying an access, so the answer is for the given uid and gid, whoever runs it.
bool treeAccess(const std::string& path, int uid, int gid, int depth,
                std::set<std::pair<dev_t, ino_t>>& onPath) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  mode_t need;
  // One class of bits decides, as in the kernel: the owner is not helped by what the group may do.
  // With mode 0460 the owner has read alone, so the test fails for him although the group has both
  // bits.
  if (static_cast<int>(st.st_uid) == uid)
    need = S_IRUSR | S_IWUSR;
  else if (static_cast<int>(st.st_gid) == gid)
    need = S_IRGRP | S_IWGRP;
  else
    need = S_IROTH | S_IWOTH;
  if ((st.st_mode & need) != need) return false;
  // At depth 0 a directory is still judged by its own bits but no longer entered.
  if (!S_ISDIR(st.st_mode) || depth <= 0) return true;
  auto key = std::make_pair(st.st_dev, st.st_ino);
  // onPath holds the directories between the start and this one, known by device and inode.
  // Meeting one again means a link leads back up, and going on would circle until depth runs out.
  if (!onPath.insert(key).second) return true;  // reached again through a link
  bool ok = true;
  for (const std::string& name : directoryEntries(path)) {
    if (!treeAccess(pathJoin(path, name), uid, gid, depth - 1, onPath)) {
      ok = false;
      break;
    }
  }
  // Taken out on the way back, so that a directory reached by two separate branches is walked in
  // both; just a loop stops the descent.
  onPath.erase(key);
  return ok;
}

std::string tryOneOfHelp(const Config& cfg, const std::string& key, const std::string& path) {
  return "Try one of\n<ul>\n" + std::string("<li>change ") + "<a href=\"/config/directories.html\">" +
         key + "</a></li>\n" + "<li>run<br>[chown " + cfg.userName + " " + path +
         " -R]</li></ul>";
}

// Activates all items under one write lock, so that a reader holding the lock sees either the old
// set or the new one. The caches are refreshed under the same lock, after the last item has its
// value.
void activateAll(Config& cfg) {
  Config::WriteGuard guard(cfg);
  for (int i = 0; i < cfg.itemCount(); ++i) cfg.item(i).activate();
  cfg.refreshCaches();
}

// Writes the system's and the tools' own version output to the log. It is a help for diagnosis: an
// Exception is logged and the next program is tried. reload() calls it before the files are read,
// so the tool paths are those in force until then.
void logDiagnostics(Config& cfg) {
  struct Run {
    std::string path;
    std::vector<const char*> args;
  };
  std::vector<Run> runs = {{"/bin/uname", {"-a"}}, {"/bin/rpm", {"-q", "Zentoria"}}};
  // If a path lookup throws, the runs gathered up to then still take place.
  try {
    runs.push_back({cfg.getActiveValue("cdrecordInternalPath"), {"-version"}});
    runs.push_back({cfg.getActiveValue("mkisofsInternalPath"), {"-version"}});
  } catch (const Exception& e) {
    VD_LOG(2, "reload(): " + e.message());
  }
  for (const Run& r : runs) {
    try {
      Process p(r.path);
      for (const char* a : r.args) p.addArg("%s", a);
      p.setOutputLog();
      p.run();
    } catch (const Exception& e) {
      VD_LOG(2, "reload(): " + e.message());
    }
  }
}

// A missing file leaves the earlier text in place. The reading is done without the lock, which
// covers just the exchange of the string.
void readMimeTypes(Config& cfg) {
  std::ifstream in(pathJoin(cfg.configDir, "mime.types"), std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Config::WriteGuard guard(cfg);
  cfg.mimeTypes = std::move(text);
}

void logItems(Config& cfg) {
  // Asked once up front, so that the value texts are not built when level 5 is off.
  if (!log.wants(5)) return;
  try {
    for (int i = 0; i < cfg.itemCount(); ++i) {
      const ConfigItem& it = cfg.item(i);
      // The editor's password field may have been written into the file:
      // its value never goes to the log.
      bool secret = strcasecmp(it.name.c_str(), "password") == 0;
      VD_LOG(5, "\"" + it.name + "\" \"" + (secret ? std::string("********") : valueText(it.activeValue)) +
                       "\"");
    }
  } catch (const std::exception& e) {
    VD_LOG(2, e.what());
  }
}

// Tests presence only; whether the daemon's user may work in these directories is left to
// checkTrees(), later in reload().
void checkDirectories(Config& cfg) {
  for (const char* key : {"logDir", "projectsDir", "spoolDir"}) {
    std::string path = cfg.getActiveValue(key);
    checkDirectoryPresent(key, path);
    VD_LOG(5, std::string("Config::reload(): ") + key + " = " + path);
  }
}

// Demands the tools that the enabled features need; cdrecord, mkisofs and setScheduler are needed
// in any case. The two flags of requireTool() ask for a readable internal copy and for the right
// to run as root.
void checkTools(Config& cfg) {
  if (cfg.getActiveBoolean("cdrdao")) requireTool(cfg, "cdrdao", true, true);
  requireTool(cfg, "cdrecord", true, true);
  if (cfg.getActiveBoolean("DVDSupport")) {
    requireTool(cfg, "dvd+rw-format", false, false);
    requireTool(cfg, "dvd+rw-mediainfo", false, false);
    requireTool(cfg, "growisofs", false, false);
    // Comes after the presence test, so that a missing growisofs is reported as missing and not as
    // one that cannot be run.
    checkGrowisofs(cfg);
  }
  requireTool(cfg, "mkisofs", true, true);
  // requireTool() skips the internal copies in simulation, but that of mkisofs is needed there
  // too, so it is tested here.
  if (cfg.getActiveBoolean("simulation")) {
    std::string path = cfg.getActiveValue("mkisofsInternalPath");
    if (!readable(path))
      throw Exception("Cannot read the required tool " + path, "/config/error/mkisofs.html");
  }
  if (cfg.getActiveBoolean("audioCDSupport")) {
    if (cfg.getActiveBoolean("MP3decoding")) requireTool(cfg, "mpg123", false, false);
    if (cfg.getActiveBoolean("oggDecoding")) requireTool(cfg, "ogg123", false, false);
    requireTool(cfg, "sox", false, false);
  }
  requireTool(cfg, "setScheduler", false, true);
  if (cfg.getActiveBoolean("verify")) requireTool(cfg, "verify", false, true);
}

void checkTrees(Config& cfg) {
  const std::string logDir = cfg.getActiveValue("logDir");
  const std::string projectsDir = cfg.getActiveValue("projectsDir");
  const std::string spoolDir = cfg.getActiveValue("spoolDir");
  const std::string notRW = " or a file below it is not read and/or writable by the user \"" +
                            cfg.userName + "\"";
  if (!checkTreeAccess(logDir, cfg.uid, cfg.gid, 1024))
    throw Exception("logDir " + logDir + notRW, tryOneOfHelp(cfg, "logDir", logDir));
  if (!checkTreeAccess(projectsDir, cfg.uid, cfg.gid, 1024))
    throw Exception("projectsDir " + projectsDir + notRW,
                    tryOneOfHelp(cfg, "projectsDir", projectsDir));
  // The spool tree is judged by owner, not by mode bits: each entry found must belong to the
  // daemon's user.
  if (!checkTreeOwner(spoolDir, cfg.uid))
    throw Exception("spoolDir " + spoolDir + " or a file below it is not owned by the user \"" +
                        cfg.userName + "\"",
                    tryOneOfHelp(cfg, "spoolDir", spoolDir));
}

void checkAudioTools(Config& cfg) {
  if (!cfg.getActiveBoolean("audioCDSupport")) return;
  if (cfg.getActiveBoolean("MP3decoding")) checkMpg123(cfg);
  if (cfg.getActiveBoolean("oggDecoding")) {
    checkOgg123(cfg);
    // Reads the field that checkOgg123() has just had the chance to fill, so the order of these
    // two calls matters.
    checkOgg123Version(cfg.ogg123Version);
  }
  checkSox(cfg);
}

// Runs an audio tool for its version: any output line is enough.
void checkVersionTool(Config& cfg, const char* tool, const char* arg, std::string& version,
                      std::optional<std::string> (*versionOf)(const std::string&)) {
  // The key is put together from the name: "sox" gives "soxPath".
  const std::string path = cfg.getActiveValue(std::string(tool) + "Path");
  ToolOutput out = runTool(path, arg);
  // The exit result is not looked at, since output alone proves that the tool ran.
  if (out.lines.empty())
    throw Exception(std::string("Cannot run ") + tool + " (" + path + ")",
                    std::string("/config/error/") + tool + ".html");
  // There is no break in the loop, so the last line that versionOf accepts wins.
  std::string found;
  for (const std::string& line : out.lines)
    if (auto v = versionOf(line)) found = *v;
  rememberVersion(tool, out.lines, {tool});
  // Today's tools print their version in other forms than the classic
  // line above; the recognised number stands in when that line is absent.
  if (found.empty()) {
    if (auto v = recogniseToolVersion(out.lines, {tool})) found = v->version;
  }
  // version refers to a field of cfg, hence the lock for the assignment. When no number was found
  // the field keeps its former value.
  if (!found.empty()) {
    Config::WriteGuard guard(cfg);  // the About page reads the versions
    version = found;
  }
}

}  // namespace

// ---------------------------------------------------------------- pure pieces

MkisofsVersion parseMkisofsVersion(const std::string& line) {
  // Only the second word is searched for the UTF-8 mark. "mkisofs 2.01-UTF-8 (x)" gives the
  // version "mkisofs 2.01-UTF-8" with utf8 true, while "mkisofs 2.01 UTF-8" gives false.
  std::vector<std::string> words = splitWords(line);
  if (words.size() < 2) throw Exception("Cannot get the version of mkisofs");
  return MkisofsVersion{words[0] + " " + words[1], words[1].find("UTF-8") != std::string::npos};
}

std::string parseCdrecordVersion(const std::string& line) {
  std::vector<std::string> words = splitWords(line);
  if (words.size() < 2) throw Exception("Cannot get version of cdrecord");
  return words[0] + " " + words[1];
}

// Looks at the first two words of the version line: "cdrecord-dvd 2.0" counts as patched,
// "cdrecord 2.0" does not. A line with fewer than two words counts as not patched.
bool isPatchedCdrecord(const std::string& versionLine) {
  std::vector<std::string> words = splitWords(versionLine);
  if (words.size() < 2) return false;
  return words[0].find("DVD") != std::string::npos || words[0].find("dvd") != std::string::npos ||
         words[1].find("dvd") != std::string::npos;
}

// Understands two forms of the first line. From "* growisofs by X, version 7.1, more" the text
// after "version " is taken, 7 and 1 are read from it, and the cut at the comma leaves "7.1".
std::string acceptGrowisofsVersion(const std::string& firstLine) {
  const char* help = "/config/error/dvd+rw-tools.html";
  std::string version;
  if (startsWith(firstLine, "growisofs ")) {
    version = firstLine.substr(10);
  } else if (firstLine.find("growisofs by") != std::string::npos &&
             firstLine.find("version ") != std::string::npos) {
    version = firstLine.substr(firstLine.find("version ") + 8);
  }
  int major = 0, minor = 0;
  // A line of neither form leaves version empty; sscanf() then does not return 2, and the same
  // exception covers that case.
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2)
    throw Exception("Unexpected output of \"growisofs -version\"", help);
  // Major and minor are compared as whole numbers, not as a decimal fraction: 5.9 is refused, 5.10
  // is accepted.
  if (major < 5 || (major == 5 && minor < 10))
    throw Exception("growisofs " + std::to_string(major) + "." + std::to_string(minor) +
                        " is to old",
                    help);
  size_t comma = version.find(',');
  if (comma != std::string::npos && comma > 0) version.resize(comma);
  return version;
}

// "Version 0.59r (x)" gives "0.59r"; the 8 skipped characters are "Version " with its blank.
std::optional<std::string> mpg123VersionOf(const std::string& line) {
  if (!startsWith(line, "Version ")) return std::nullopt;
  std::vector<std::string> words = splitWords(line.substr(8));
  if (words.empty()) return std::nullopt;
  return words[0];
}

// Returns what follows the first word up to the next colon, or to the end of the line when there
// is none: "ogg123 1.0: text" gives "1.0". Blanks inside that stretch are kept.
std::optional<std::string> ogg123VersionOf(const std::string& line) {
  size_t i = 0;
  auto blank = [&](size_t k) { return k < line.size() && (line[k] == ' ' || line[k] == '\t'); };
  while (blank(i)) ++i;
  size_t wordStart = i;
  while (i < line.size() && !blank(i)) ++i;
  if (i == wordStart || !blank(i)) return std::nullopt;  // no word, or nothing after it
  while (blank(i)) ++i;
  size_t end = line.find(':', i);
  if (end == std::string::npos) end = line.size();
  // Nothing is left when the colon follows the blanks directly or when the line ends in them.
  if (end == i) return std::nullopt;
  return line.substr(i, end - i);
}

// "sox: Version 12.17.4" has its colon at 3; the tail ": Version 12.17.4" loses its first 10
// characters and gives "12.17.4". A line that starts with the colon is refused, as there is no
// program name before it.
std::optional<std::string> soxVersionOf(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  const std::string tail = line.substr(colon);
  if (!startsWith(tail, ": Version ")) return std::nullopt;
  std::vector<std::string> words = splitWords(tail.substr(10));
  if (words.empty()) return std::nullopt;
  return words[0];
}

namespace {

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string lowerText(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// "v14.4.2", "1.31.2;", "7.1," -> the number; "" when the word is none
// (digits and at least one dot, letters allowed after the last digit
// group: "2.01.01a03").
std::string versionWord(std::string w) {
  while (!w.empty() && (w.back() == ',' || w.back() == ';' || w.back() == ':' ||
                        w.back() == ')'))
    w.pop_back();
  // The v goes only when a digit follows, so a word such as "version" is not cut into.
  if (w.size() > 1 && (w[0] == 'v' || w[0] == 'V') && w[1] >= '0' && w[1] <= '9') w.erase(0, 1);
  if (w.empty() || w[0] < '0' || w[0] > '9') return "";
  size_t i = 0;
  bool dot = false;
  while (i < w.size() && ((w[i] >= '0' && w[i] <= '9') || w[i] == '.')) {
    if (w[i] == '.') dot = true;
    ++i;
  }
  // Without a dot, a bare number such as a year or a count would pass as a version. i is at least
  // 1 here because the first character is a digit. "14" and "7." both give "".
  if (!dot || w[i - 1] == '.') return "";
  // For "2.01.01a03" the first loop stops at i = 7 and the tail "a03" passes. A capital letter or
  // a slash in the tail refuses the whole word.
  for (size_t k = i; k < w.size(); ++k) {
    char ch = w[k];
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || ch == '-' || ch == '.';
    if (!ok) return "";
  }
  return w;
}

// Carriage return and newline separate words as well, so a line end cannot stick to a version
// number and make versionWord() refuse it.
std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  for (char ch : line) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += ch;
    }
  }
  if (!w.empty()) words.push_back(w);
  return words;
}

}  // namespace

// Searches for each name from the last to the first, then for the bare word "version", whose
// number is credited to the first name. With the name "mpg123", the line "Version 0.59r" gives
// mpg123 and 0.59r.
std::optional<ToolVersion> recogniseToolVersion(const std::vector<std::string>& lines,
                                                const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  // The number after the word `word` on the first line that has one.
  auto after = [&](const std::string& word) -> std::string {
    for (const std::string& line : lines) {
      std::vector<std::string> words = wordsOf(line);
      for (size_t i = 0; i < words.size(); ++i) {
        std::string w = lowerText(words[i]);
        while (!w.empty() && (w.back() == ':' || w.back() == ',')) w.pop_back();
        if (w != word) continue;
        // The number need not stand right after the name: in "growisofs by X, version 7.1," the
        // words in between are no versions and are passed over until "7.1," gives "7.1".
        for (size_t k = i + 1; k < words.size(); ++k) {
          std::string v = versionWord(words[k]);
          if (!v.empty()) return v;
        }
        break;  // the name without a number: try the next line
      }
    }
    return "";
  };
  // The later names are the more specific ones: genisoimage tells what
  // the mkisofs line only pretends.
  for (size_t n = names.size(); n-- > 0;) {
    std::string name = lowerText(names[n]);
    std::string v = after(name);
    if (!v.empty()) return ToolVersion{name, v};
  }
  std::string v = after("version");
  if (!v.empty()) return ToolVersion{lowerText(names.front()), v};
  return std::nullopt;
}

// Returns a copy made under the lock, since a reload may change or erase the entry right
// afterwards. "" means that no version was recognised in the last run, or that there was none yet.
std::string namedToolVersion(const std::string& tool) {
  std::lock_guard<std::mutex> lock(gVersionsMutex);
  auto it = gNamedVersions.find(tool);
  return it == gNamedVersions.end() ? "" : it->second;
}

// Refuses the release candidates, such as "1.0rc3"; "1.0" and an empty version pass.
void checkOgg123Version(const std::string& version) {
  if (version.find("1.0rc") != std::string::npos)
    throw Exception("ogg123 " + version + " does not work with Zentoria. Get 1.0!",
                    "/config/error/ogg123.html");
}

// ---------------------------------------------------------------- checks

void requireTool(Config& cfg, const std::string& tool, bool internalCopy, bool root) {
  // The internal copy has a path item of its own, such as "cdrecordInternalPath", and is tested
  // before the tool itself. In simulation this test is left out.
  if (internalCopy && !cfg.getActiveBoolean("simulation")) {
    std::string internal = cfg.getActiveValue(tool + "InternalPath");
    if (!readable(internal))
      throw Exception("Cannot read the required tool " + internal, "/config/error/" + tool + ".html");
  }
  std::string path = stripTrailingSlashes(cfg.getToolPath(tool));
  checkToolPresent(tool, path);
  if (root) checkRunAsRoot(cfg, path);
  VD_LOG(2, tool + " = " + path);
}

void checkToolPresent(const std::string& tool, const std::string& path) {
  // Trailing slashes are taken off here too, because a caller may pass a path as it was entered.
  // The tool's name becomes the anchor in the help link.
  const std::string p = stripTrailingSlashes(path);
  if (p.empty() || !fileExists(p))
    throw Exception("The tool " + tool + " (" + p + ") does not exist",
                    "/config/tools.html#" + tool);
}

void checkDirectoryPresent(const std::string& key, const std::string& path) {
  if (!isDirectory(path)) throw Exception(key + " " + path + " does not exist");
}

// Tells from the mode bits whether the daemon's user can run path with root's rights. A daemon
// that is root itself needs just the file to exist.
void checkRunAsRoot(const Config& cfg, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw Exception("Cannot find " + path);
  if (cfg.uid == 0) return;
  const bool groupRun = (st.st_mode & S_IXGRP) && static_cast<int>(st.st_gid) == cfg.gid;
  const bool othersRun = st.st_mode & S_IXOTH;
  // The file must belong to root, carry the setuid bit and be executable for the daemon's group or
  // for others. With mode 4750 it passes if its group is cfg.gid; with 4755 the group does not
  // matter.
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) && (groupRun || othersRun)) return;
  throw Exception("Cannot run " + path + " as root",
                  "Try\n<ul>\n" + std::string("<li>run<br>[chown root.") + cfg.groupName + " " +
                      path + "<br>\n" + "chmod 4750 " + path + "]</li></ul>");
}

void checkFileAccess(const Config& cfg, const std::string& label, const std::string& path) {
  // Root is not bound by the mode bits, so they tell nothing about its access.
  if (cfg.uid == 0) return;
  if (!checkTreeAccess(path, cfg.uid, cfg.gid, 1024))
    throw Exception("The user \"" + cfg.userName + "\" cannot read and/or write the " + label +
                        " \"" + path + "\"",
                    "Try\n<ul>\n" + std::string("<li>run<br>[chown ") + cfg.userName + " " + path +
                        "]</li></ul>");
}

bool checkTreeAccess(const std::string& path, int uid, int gid, int depth) {
  std::set<std::pair<dev_t, ino_t>> onPath;
  return treeAccess(path, uid, gid, depth, onPath);
}

bool checkTreeOwner(const std::string& path, int uid, int level) {
  struct stat st;
  // The top may itself be a link to a directory and is followed. Below it lstat() judges a link by
  // its own owner and does not report it as a directory, so links are not entered and the
  // recursion cannot circle.
  int r = level <= 1 ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0 || static_cast<int>(st.st_uid) != uid) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  for (const std::string& name : directoryEntries(path))
    if (!checkTreeOwner(pathJoin(path, name), uid, level + 1)) return false;
  return true;
}

void testMkisofs(Config& cfg) {
  ToolOutput out = runTool(cfg.getToolPath("mkisofs"), "-version");
  const std::string* first = nullptr;
  for (const std::string& line : out.lines) {
    // A message about the start-up file can come before the version line and must not be taken for
    // it.
    if (line.find(".mkisofsrc") != std::string::npos) continue;
    first = &line;
    break;
  }
  if (!first) throw Exception("Cannot run mkisofs");
  // Remembered before the exit result is judged, so the version can be shown even when the run
  // counts as failed.
  rememberVersion("mkisofs", out.lines, {"mkisofs", "genisoimage"});
  if (out.result != 0) throw Exception("Error running mkisofs -version");
  VD_LOG(3, "Config::testMkisofs(): " + *first);
  MkisofsVersion v = parseMkisofsVersion(*first);
  Config::WriteGuard guard(cfg);  // pages read both while a reload runs
  cfg.mkisofsWithUTF8 = v.utf8;
  cfg.mkisofsVersion = v.version;
}

void checkCdrecord(Config& cfg) {
  ToolOutput out = runTool(cfg.getToolPath("cdrecord"), "-version");
  if (out.lines.empty()) throw Exception("Cannot run cdrecord");
  const std::string& line = out.lines.front();
  rememberVersion("cdrecord", out.lines, {"cdrecord", "wodim"});
  std::string version = parseCdrecordVersion(line);
  {
    // The block ends the write lock before the checks below, one of which reads the whole cdrecord
    // binary.
    Config::WriteGuard guard(cfg);  // the About page reads it while a reload runs
    cfg.cdrecordVersion = version;
  }
  VD_LOG(3, line);
  if (!cfg.getActiveBoolean("simulation")) checkForResMgrPatch(cfg, "cdrecord");
  // A patched cdrecord is accepted only when tryPatchedCdrecord is on.
  if (!cfg.getActiveBoolean("tryPatchedCdrecord") && isPatchedCdrecord(line))
    throw Exception("no original cdrecord", "/config/error/noOriginalCdrecord.html");
  // Judged last, so that the more telling messages above come first.
  if (out.result != 0) throw Exception("Error running \"cdrecord -version\"");
}

void checkForResMgrPatch(Config& cfg, const std::string& tool) {
  const std::string path = cfg.getToolPath(tool);
  VD_LOG(3, "Config::checkForResMgrPatch " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw Exception("Cannot read " + tool + " (" + path + ")", "/config/error/" + tool + ".html");
  // The whole binary is read and searched for the text "resmgr"; one occurrence anywhere in it is
  // taken as the patch.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.find("resmgr") != std::string::npos)
    throw Exception(tool + " with resmgr patch", "/config/error/resmgrPatch.html");
}

void checkGrowisofs(Config& cfg) {
  ToolOutput out = runTool(cfg.getToolPath("growisofs"), "-version");
  if (out.lines.empty())
    throw Exception("Cannot run growisofs (" + cfg.getActiveValue("growisofsPath") + ")",
                    "/config/error/dvd+rw-tools.html");
  rememberVersion("growisofs", out.lines, {"growisofs"});
  // Throws for a version that is too old, before the lock is taken, so the stored version remains
  // as it was.
  std::string version = acceptGrowisofsVersion(out.lines.front());
  Config::WriteGuard guard(cfg);  // the About page reads it while a reload runs
  cfg.growisofsVersion = version;
}

void checkMpg123(Config& cfg) {
  checkVersionTool(cfg, "mpg123", "--longhelp", cfg.mpg123Version, mpg123VersionOf);
}

void checkOgg123(Config& cfg) {
  checkVersionTool(cfg, "ogg123", "--version", cfg.ogg123Version, ogg123VersionOf);
}

void checkSox(Config& cfg) { checkVersionTool(cfg, "sox", "-h", cfg.soxVersion, soxVersionOf); }

// Sets gracetime to 2 if cdrecord's help lists that option, and otherwise leaves it alone. It
// changes the configured value, so it must run before the last activateAll() in reload() to take
// effect there.
void testGracetime(Config& cfg) {
  ToolOutput out = runTool(cfg.getToolPath("cdrecord"), "-help");
  for (const std::string& line : out.lines) {
    if (line.find("gracetime=#") == std::string::npos) continue;
    Config::WriteGuard guard(cfg);
    cfg.item(cfg.getItemIndex("gracetime")).setConfiguredText("2");
  }
}

// Has the root gate prepare the raw device of each detected writer for the daemon's uid. It needs
// writerCount and writers, so detectWriters() must have run.
void prepareRawDevices(Config& cfg) {
  if (cfg.getActiveBoolean("simulation")) return;
  for (int i = 0; i < cfg.writerCount; ++i) {
    const std::string raw = cfg.writers[static_cast<size_t>(i)].writerRawDevice;
    if (!fileExists(raw)) throw Exception("The raw device " + raw + " does not exist!");
    Process p(cfg.getActiveValue("rootGatePath"));
    p.addArg("-prepareDevice");
    p.addArg("dev=%s", raw.c_str());
    p.addArg("uid=%d", cfg.uid);
    p.run();
    // Success is judged by the access the device now allows, not by the result of the run.
    if (::access(raw.c_str(), R_OK | W_OK) != 0)
      throw Exception("Cannot read and/or write the raw device " + raw + "!",
                      "Try\n" +
                          std::string("<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" "
                                      "width=\"100%\"><tr><td><pre>") +
                          "$ chown " + cfg.userName + " " + raw + "\n$ chmod u+rw" + " " + raw +
                          "</pre></td></tr></table>");
  }
}

void chownLogFiles(const Config& cfg) {
  std::string logDir;
  try {
    logDir = cfg.getActiveValue("logDir");
  } catch (const Exception&) {
    return;
  }
  for (const char* name : {"connects", "log"}) {
    std::string path = pathJoin(logDir, name);
    std::string refusal = giveToUser(path, cfg.uid, cfg.gid);
    // One refused file does not keep the other from being handled.
    if (refusal.empty()) continue;
    // Runs as root before the log is open: the line goes to standard error
    // as well.
    std::string line = "chownLogFiles: " + path + " " + refusal + ", owner not changed";
    VD_LOG(1, line);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// ---------------------------------------------------------------- reload

void reload(Config& cfg) {
  VD_LOG(1, "Config::reload() started");
  // Clears the error of an earlier failed reload, which the handlers below set at level 100, and
  // the notice of a pending one. Other errors of a lower level stay.
  if (cfg.errorLevel() >= 100 || cfg.errorMessage().find("pending") != std::string::npos)
    cfg.clearError();

  logDiagnostics(cfg);
  readMimeTypes(cfg);

  try {
    cfg.readConfigFiles();
    logItems(cfg);

    // Both effective ids must match the configured ones exactly. The process does not change them
    // here; the help asks for a restart as root.
    if (static_cast<int>(::geteuid()) != cfg.uid || static_cast<int>(::getegid()) != cfg.gid)
      throw Exception("Cannot set user \"" + cfg.userName + "\" and group \"" + cfg.groupName +
                          "\"",
                      "Restart " + std::string("VIDivovad") + " as root by" + " [" +
                          "/etc/init.d" + "/VIDivovad restart]");
    VD_LOGF(5, "Config::reload(): geteuid() = %d", static_cast<int>(::geteuid()));

    checkDirectories(cfg);
    checkTools(cfg);
    activateAll(cfg);

    // For root the mode bits prove nothing, so the file and tree tests are left out.
    if (cfg.uid != 0) {
      checkFileAccess(cfg, "accounts", cfg.accountsFile);
      checkFileAccess(cfg, "config", cfg.configFile);
      checkFileAccess(cfg, "password", pathJoin(cfg.configDir, "password"));
      checkTrees(cfg);
    }

    testMkisofs(cfg);
    checkCdrecord(cfg);
    testGracetime(cfg);

    // Detection comes first because the loop and prepareRawDevices() go by writerCount.
    detectWriters(cfg);
    for (int i = 0; i < cfg.writerCount; ++i) describeWriter(cfg, i);

    prepareRawDevices(cfg);
    checkAudioTools(cfg);

    // The second activation brings in configured values that were set since the first, such as
    // gracetime.
    activateAll(cfg);
    // Reached only when all checks have passed; after a failure the editor's values and notes stay
    // as they were. The lock lasts to the end of the try block and is released before a handler
    // runs.
    Config::WriteGuard guard(cfg);
    for (int i = 0; i < cfg.itemCount(); ++i) {
      ConfigItem& it = cfg.item(i);
      it.resetEditorValue();
      it.note.clear();
    }
  } catch (const Exception& e) {
    VD_LOG(1, "reload(): " + e.message());
    // The failure is not passed on to the caller: it is kept in cfg with its help text, and the
    // next reload clears it again.
    cfg.setError(100, e.message(), e.help());
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("reload(): ") + e.what());
    cfg.setError(100, e.what(), "");
  }
}

}  // namespace vd
