/*
 * Reads the daemon's configuration from a main file and a second one named with "-root" appended,
 * and writes the default files, the password file and the listing of the settings. readConfigFiles
 * drives the reading: missing files are created first, then each line goes through splitConfigLine
 * to handleConfigLine, which stores it in a registry item or a plain field of Config. Items are
 * activated only after both files are read. A bad line is recorded by reportLineError and reading
 * goes on, whereas a main file that cannot be opened, or a file that cannot be written, ends in an
 * exception.
 */
#include "config/ConfigFile.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

// ---------------------------------------------------------------- line syntax

void splitConfigLine(const std::string& line, std::string& key, std::string& value) {
  // Cleared first because readConfigFile reuses the same two strings for each line; a comment line
  // would otherwise hand on the previous key and value.
  key.clear();
  value.clear();
  // Only a '#' in the first column makes a comment. In " # x" the '#' becomes the key and "x" the
  // value.
  if (!line.empty() && line[0] == '#') return;
  size_t i = 0, n = line.size();
  while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t keyStart = i;
  while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '=' && line[i] != '\n') ++i;
  key = line.substr(keyStart, i - keyStart);
  while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '=')) ++i;
  // Searching from i also covers a key without a value: for "laser\n" i already stands on the
  // newline, so the value is empty. "maxCopies = 5 \n" gives "maxCopies" and "5".
  size_t end = line.find('\n', i);
  if (end == std::string::npos) end = n;
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  value = line.substr(i, end - i);
}

void Config::splitConfigLine(const std::string& line, std::string& key, std::string& value) {
  // The vd:: qualifier is needed: without it the name would find this member, which would call
  // itself without end.
  vd::splitConfigLine(line, key, value);
}

long parseDecimalValue(const std::string& text) {
  if (text.empty()) return 0;
  const char* start = text.c_str();
  char* end = nullptr;
  long v = strtol(start, &end, 10);
  // strtol stops at the first character it cannot use, so comparing lengths catches the rest:
  // "12x" converts 2 of 3 characters and is refused. So is a text of blanks only, where nothing is
  // converted.
  if (static_cast<size_t>(end - start) != text.size()) throw Exception("invalid integer value");
  return v;
}

bool sameKey(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// ---------------------------------------------------------------- reading

namespace {



// Numbers of the plain int fields: a value that does not fit is refused
// rather than wrapped into a different number.
int intValue(long v) {
  if (v < INT_MIN || v > INT_MAX) throw Exception("invalid integer value");
  return static_cast<int>(v);
}

// Values of keys that name a password never go into the report or the log.
std::string shownValue(const std::string& key, const std::string& value) {
  // The key is lowered first so that "password" is found in any letter case, and the fixed mask
  // does not give away the length of the value.
  std::string lower;
  for (char c : key) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return lower.find("password") != std::string::npos ? "********" : value;
}

// Writes one whole file of the configuration directory, given to uid:gid
// when `give` is set. While the daemon is still root (at start-up) a link
// at the path is refused rather than followed: the directory may belong to
// the daemon's user. Returns "" or the reason of the failure.
std::string writeDirectoryFile(Config& c, const std::string& path, const std::string& text,
                               mode_t mode, bool give) {
  WriteFileOptions options;
  options.mode = mode;
  if (give) {
    options.uid = c.uid;
    options.gid = c.gid;
  }
  options.refuseLinks = ::geteuid() == 0;
  return writeFileSafely(*c.fileEnv, path, text, options);
}

// The failure of a file of the configuration directory: the fixed message,
// with the path and the system's reason on a log line of their own and in
// the help of the error report.
[[noreturn]] void fileFailure(const std::string& message, const std::string& path,
                              const std::string& reason) {
  VD_LOG(1, "Config: " + path + ": " + reason);
  throw Exception(message, fileProblemHtml(path, reason));
}

// Creates a missing default file. A file whose existence cannot be told
// (a directory the daemon cannot search) is not made again: reading it
// reports the reason.
bool needsCreating(const std::string& path) {
  std::string reason;
  if (isMissing(path, &reason)) return true;
  if (!reason.empty()) VD_LOG(1, "Config: " + path + ": " + reason);
  return false;
}

}  // namespace

// Activates the items last, after the main file and then the "-root" file. The guard taken here is
// taken again by readConfigFile and handleConfigLine, so it has to allow nesting on one thread.
void Config::readConfigFiles() {
  if (needsCreating(configFile)) createConfigFile();
  if (needsCreating(greetingFile)) createGreetingFile();
  if (needsCreating(waitForCDFile)) createWaitForCDFile();

  WriteGuard guard(*this);
  VD_LOG(2, "Reading config file " + configFile + "...");
  // handleConfigLine passes over user and group lines while this is set, so it must be right
  // before each of the two reads.
  readingMainFile = true;
  readConfigFile(configFile, true);

  // The "-root" file adds to the main one: the items' line numbers are not reset for it, so an
  // item set in both files is refused, with the line number from the main file.
  std::string root = configFile + "-root";
  VD_LOG(2, "Reading root config file " + root + "...");
  readingMainFile = false;
  readConfigFile(root, false);

  for (auto& it : items_) it->activate();
  refreshCachesUnlocked();
}

// Keeps only the first failure: level 100 marks an error as recorded, and later bad lines return
// before they add to the message or the log. The text is copied under the lock and logged after
// its release.
void Config::reportLineError(const std::string& path, int lineNumber, const std::string& key,
                             const std::string& value, const std::string& message) {
  std::string whole;
  {
    std::lock_guard<std::mutex> g(errorMutex_);
    if (errorLevel_ >= 100) return;
    errorMessage_ += "Error in " + path + ": line " + std::to_string(lineNumber) + ": \"" + key +
                     "=" + shownValue(key, value) + "\": " + message;
    errorLevel_ = 100;
    whole = errorMessage_;
  }
  VD_LOG(1, whole);
}

void Config::readConfigFile(const std::string& path, bool mainFile) {
  WriteGuard guard(*this);
  StdioFile f(path, "r");
  // Only the main file has to exist; without a "-root" file there is nothing to read and no error.
  if (!f) {
    if (mainFile) fileFailure("Cannot open the config file " + path, path, systemReason(errno));
    return;
  }
  if (mainFile) {
    for (auto& it : items_) {
      // -1 means that no line has set the item yet. handleConfigLine finds duplicates by it, so a
      // second reading without this reset would refuse the items set by the first.
      it->line = -1;
      it->resetEditorValue();
      it->note.clear();
    }
    // The writer table counts as empty until detectWriters rebuilds it.
    writerCount = 0;
  }
  char buffer[1024];
  int lineNumber = 0;
  std::string key, value;
  while (fgets(buffer, sizeof buffer, f.get())) {
    ++lineNumber;
    vd::splitConfigLine(buffer, key, value);
    if (key.empty() && value.empty()) continue;
    // Caught for each line, so that one bad line does not keep the following ones from being
    // applied.
    try {
      handleConfigLine(key, value, lineNumber);
    } catch (const Exception& e) {
      reportLineError(path, lineNumber, key, value, e.message());
    }
  }
}

void Config::handleConfigLine(const std::string& key, const std::string& valueIn,
                              int lineNumber) {
  WriteGuard guard(*this);
  // Accepted without effect. configText writes a maxSpeed line, so a file the daemon made itself
  // contains this key.
  if (sameKey(key, "maxSpeed") || sameKey(key, "maxVerifySpeed")) return;
  std::string value = valueIn;
  if (sameKey(key, "maxOpenSessions") && sameKey(value, "auto")) value = std::string("3");

  int index = findUnlocked(key);
  if (index >= 0) {
    ConfigItem& it = *items_[index];
    if (it.line >= 0) throw Exception(key + " already set in line " + std::to_string(it.line));
    it.setConfiguredText(value);
    // Set after the text, so a value that setConfiguredText refuses by throwing leaves the item
    // free for a later line.
    it.line = lineNumber;
    return;
  }
  // The speed items of a drive need not be registered when the file is read, so an unknown
  // "device." key makes a new item instead of failing.
  if (startsWith(key, "device.")) {
    int speed = parseInteger(value);
    addItemUnlocked(std::make_unique<ConfigItem>(key, speed));
    return;
  }

  if (sameKey(key, "cdrecordDevArg") || sameKey(key, "CDwriter") || sameKey(key, "CDwriters")) {
    VD_LOG(2, "CDwriters line found -> ignored");
  } else if (sameKey(key, "CDROM") || sameKey(key, "CDROMs")) {
    VD_LOG(2, "CDROMs line found");
  } else if (sameKey(key, "eMailOnError")) {
    eMailOnError = value;
  } else if (sameKey(key, "group")) {
    // A group line in the main file has no effect and gives no error. configText writes one there,
    // but only the "-root" file decides the identity. The id is looked up before either field
    // changes, so a lookup that throws leaves both as they were.
    if (!readingMainFile) {
      int id = groupIdOf(value);
      gid = id;
      groupName = value;
      VD_LOG(2, "group = " + value + ", gid = " + std::to_string(id));
    }
  } else if (sameKey(key, "homeDir")) {
    // Changes the environment of the whole process and replaces a HOME that is already set.
    setenv("HOME", value.c_str(), 1);
  } else if (sameKey(key, "imageFile")) {
    throw Exception("now internal, remove line");
  } else if (sameKey(key, "imageOnTheFly")) {
    imageOnTheFly = parseBoolean(value);
  } else if (sameKey(key, "laser")) {
    laser = parseBoolean(value);
  } else if (sameKey(key, "logRequests") || sameKey(key, "logVerbose") ||
             sameKey(key, "logSubProcess")) {
    // Each switch asks for the level one above its limit and leaves a higher one alone:
    // logVerbose=on at level 1 sets 4, at level 5 it changes nothing.
    int limit = sameKey(key, "logRequests") ? 2 : sameKey(key, "logVerbose") ? 3 : 4;
    if (parseBoolean(value) && logLevel <= limit)
      items_[findUnlocked("logLevel")]->setConfiguredText(std::to_string(limit + 1));
  } else if (sameKey(key, "maxCopies")) {
    // Where long has 64 bits, 3000000000 passes parseDecimalValue and is then refused by intValue.
    maxCopies = intValue(parseDecimalValue(value));
  } else if (sameKey(key, "maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see VIDivovad/config.eg)");
  } else if (sameKey(key, "organization")) {
    organization = value;
  } else if (sameKey(key, "removeSessions")) {
    removeSessions = parseBoolean(value);
  } else if (sameKey(key, "statusPortNo")) {
    statusPortNo = static_cast<unsigned short>(parseDecimalValue(value));
  } else if (sameKey(key, "user")) {
    // As with group, a user line in the main file is passed over.
    if (!readingMainFile) {
      int id = userIdOf(value);
      uid = id;
      userName = value;
      VD_LOG(2, "user = " + value + ", uid = " + std::to_string(id));
    }
  } else if (sameKey(key, "waitForCD")) {
    waitForCD = intValue(parseDecimalValue(value));
  } else {
    // Reached by a key that is neither an item nor listed above; readConfigFile turns the
    // exception into a reported line error.
    throw Exception("unknown symbol");
  }
}

// ---------------------------------------------------------------- files written when missing

void Config::createConfigFile() {
  // The new file starts from the values Config holds at this moment and goes to uid:gid, unlike
  // the greeting and waiting texts, whose owner is not set.
  std::string text = "# Configuration of VIDivovad\n";
  text += "# See config.html for details\n\n";
  text += configText(ConfigTextForm::File);
  std::string reason = writeDirectoryFile(*this, configFile, text, 0644, true);
  if (!reason.empty()) fileFailure("Cannot create configFile " + configFile, configFile, reason);
}

void Config::createGreetingFile() {
  std::string text = "Welcome to VIDivovad.\n\nThis is the contents of " + greetingFile + ".\n";
  std::string reason = writeDirectoryFile(*this, greetingFile, text, 0644, false);
  if (!reason.empty()) fileFailure("Cannot create " + greetingFile, greetingFile, reason);
}

void Config::createWaitForCDFile() {
  // The $ names are written as they stand; nothing here replaces them.
  std::string text =
      "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
      "Please insert a CD-R(W) and wait until it is ejected!\n\n"
      "This is the contents of " +
      waitForCDFile + ".\n";
  std::string reason = writeDirectoryFile(*this, waitForCDFile, text, 0644, false);
  if (!reason.empty()) fileFailure("Cannot create " + waitForCDFile, waitForCDFile, reason);
}

// Builds the file form and the HTML form from one list of entries, so that a new setting appears
// in both. The read guard is taken here, which is why the Unlocked helpers are called throughout.
std::string Config::configText(ConfigTextForm form) const {
  ReadGuard guard(*this);
  const bool htmlMode = form == ConfigTextForm::Html;
  std::string t;
  // The titles begin with '#', so in the file form they stand in the first column and read back as
  // comments.
  auto section = [&](const char* title) {
    if (htmlMode)
      t += std::string("<h2>") + title + "</h2>\n";
    else
      t += std::string("\n") + title + "\n\n";
  };
  auto entry = [&](const std::string& name, const std::string& value) {
    if (htmlMode)
      t += name + " = " + value + "<br>\n";
    else
      t += name + "=" + value + "\n";
  };
  auto onOff = [](bool b) { return std::string(b ? "on" : "off"); };
  auto flag = [&](const char* key) { entry(key, onOff(activeBoolUnlocked(key))); };
  auto number = [&](const char* key) { entry(key, std::to_string(activeIntUnlocked(key))); };
  auto text = [&](const char* key) { entry(key, activeTextUnlocked(key)); };

  section("# 1. Features");
  flag("audioCDSupport");
  flag("cdrdao");
  flag("copySupport");
  entry("imageOnTheFly", onOff(imageOnTheFly));
  entry("laser", onOff(laser));
  flag("MP3decoding");
  flag("simulation");
  entry("useUTF8", onOff(mkisofsWithUTF8));
  flag("verify");
  flag("manifest");

  section("# 2. Server");
  // The account names are left out of the HTML form.
  if (!htmlMode) {
    entry("group", groupName);
    entry("user", userName);
  }
  number("portNo");
  entry("statusPortNo", std::to_string(statusPortNo));
  number("maxOpenConnections");
  text("trustedProxies");

  section("# 3. Directories");
  text("exportDir");
  text("logDir");
  text("projectsDir");
  text("spoolDir");

  section("# 4. Cache");
  entry("maxMBytesInSpoolDir", std::to_string(maxMBytesInSpoolDir.load()));
  entry("maxMBytesPerSession", std::to_string(maxMBytesPerSession.load()));
  number("maxOpenSessions");
  entry("reservedMBytes", std::to_string(reservedMBytes.load()));

  section("# 5. CD-ROM(s) and CD-writer(s)");
  number("defaultSpeed");
  entry("maxSpeed", std::to_string(maxSpeed));
  flag("useBurnFree");

  section("# 6. Programs");
  entry("cdrdaoPath", toolPathUnlocked("cdrdao"));
  entry("cdrecordPath", toolPathUnlocked("cdrecord"));
  if (activeBoolUnlocked("DVDSupport")) {
    entry("dvd+rw-formatPath", toolPathUnlocked("dvd+rw-format"));
    entry("dvd+rw-mediainfoPath", toolPathUnlocked("dvd+rw-mediainfo"));
    entry("growisofsPath", toolPathUnlocked("growisofs"));
  }
  entry("mkisofsPath", toolPathUnlocked("mkisofs"));
  text("mpg123Path");
  text("ogg123Path");
  entry("readcdPath", toolPathUnlocked("readcd"));
  text("soxPath");

  section("# 7. Options");
  flag("anonymousUse");
  text("cdrecordArgs");
  text("debug");
  text("defaultFilesDir");
  flag("ejectOnDone");
  flag("ejectOnReservation");
  // Without an address the line is written commented out: the key can be seen, but reading the
  // file leaves eMailOnError unset.
  if (eMailOnError)
    entry("eMailOnError", *eMailOnError);
  else
    entry("#eMailOnError", "root@localhost");
  entry("logLevel", std::to_string(logLevel.load()));
  text("logoURL");
  entry("maxCopies", std::to_string(maxCopies));
  text("mkisofsArgs");
  entry("organization", organization);
  entry("removeSessions", onOff(removeSessions));
  flag("showUsers");
  entry("waitForCD", std::to_string(waitForCD));
  return t;
}

// ---------------------------------------------------------------- editor password

std::string Config::passwordFile() const { return pathJoin(configDir, "password"); }

std::string Config::readPassword() const {
  StdioFile f(passwordFile(), "r");
  // A password file that cannot be opened gives this fixed word, which handleEditorPost refuses
  // whatever was entered.
  if (!f) return "pickanew";
  std::string password;
  // An int, so that EOF stays distinct from the byte 0xFF. Reading stops at the first character
  // below a blank, so a final newline does not become part of the password.
  int c;
  while ((c = fgetc(f.get())) != EOF && c >= ' ') password += static_cast<char>(c);
  return password;
}

// Stores the text exactly as given, without a newline; hashing it is up to the caller. With mode
// 0600 only the owner set here, and root, can read it.
void Config::writePassword(const std::string& password) {
  std::string path = passwordFile();
  std::string reason = writeDirectoryFile(*this, path, password, 0600, true);
  if (!reason.empty()) fileFailure("Cannot write password to " + path, path, reason);
}

}  // namespace vd
