/*
 * Keeps the daemon's settings in a registry sorted by name without regard to case, and fills it at
 * start-up. An item holds a default, an editor, a configured and an active value of the same type:
 * text is parsed by that type, edits and file values go to the configured one, and activate()
 * makes it the value the running program reads. Public accessors take a shared guard and pass on
 * to the Unlocked helpers, which expect the lock to be held already. load() sets the plain fields,
 * registers the defaults, finds the daemon's user and group and then reads the files, in that
 * order, because later steps use what earlier ones set. The error report and the debug text have
 * mutexes of their own, apart from the registry lock.
 */
#include "config/Config.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

Config config;

const char* const kMediumTypeNames[kMediumTypes] = {"CD",    "CD-R",   "CD-RW", "DVD",
                                                    "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"};

// ---------------------------------------------------------------- values

const char* valueClass(const Value& v) {
  // The index follows the order of the alternatives in Value (bool, int, string). Reordering them
  // means changing this switch and the one in parseLike.
  switch (v.index()) {
    case 0: return "Boolean";
    case 1: return "Integer";
    default: return "String";
  }
}

std::string valueText(const Value& v) {
  if (auto b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto i = std::get_if<int>(&v)) return std::to_string(*i);
  return std::get<std::string>(v);
}

// The whole trimmed text must match: " On " gives true, while "yes", "01" and an empty text reach
// the throw at the end.
bool parseBoolean(const std::string& text) {
  std::string t = trim(text);
  if (t == "1" || strcasecmp(t.c_str(), "on") == 0 || strcasecmp(t.c_str(), "true") == 0)
    return true;
  if (t == "0" || strcasecmp(t.c_str(), "off") == 0 || strcasecmp(t.c_str(), "false") == 0)
    return false;
  throw Exception("invalid boolean");
}

// Blanks are skipped in front only: " -42" gives -42, but "42 " throws, because the trailing blank
// is not a digit.
int parseInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') negative = true, ++i;
  // 64 bits leave room for the step before the range check: value is at most 2147483648 when a
  // further digit arrives, and ten times that plus 9 still fits.
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw Exception("invalid integer <" + text + ">");
    value = value * 10 + (c - '0');
    // Values outside 32 bits are refused like any other bad text.
    if (value > 2147483648LL) throw Exception("invalid integer <" + text + ">");
  }
  if (negative) value = -value;
  // The loop lets the magnitude 2147483648 through for the sake of the smallest int. With a '-' it
  // has become -2147483648 by now and passes; without one it is refused here.
  if (value > 2147483647LL) throw Exception("invalid integer <" + text + ">");
  return static_cast<int>(value);
}

namespace {

// Only the alternative held by type matters, not its content: a default of 8 makes "12" an
// Integer, a String default takes the text unchanged.
Value parseLike(const Value& type, const std::string& text) {
  switch (type.index()) {
    case 0: return parseBoolean(text);
    case 1: return parseInteger(text);
    default: return text;
  }
}

}  // namespace

// All four values start as copies of the default, so they share its type from the beginning and
// the item can be used before any file has been read.
ConfigItem::ConfigItem(std::string n, Value d)
    : name(std::move(n)), defaultValue(d), editorValue(d), configuredValue(d), activeValue(d) {}

void ConfigItem::resetEditorValue() { editorValue = configuredValue; }

void ConfigItem::applyEditorValue() {
  // An edited password stays in editorValue. Copied to configuredValue it would show up in the
  // name=value text that itemAssignment builds.
  if (name == "password") return;
  configuredValue = editorValue;
}

void ConfigItem::activate() { activeValue = configuredValue; }

void ConfigItem::setConfiguredText(const std::string& text) {
  // Parsing comes before the assignment, so text that does not fit the type throws and leaves the
  // former value in place. The running program sees the new value only after activate().
  configuredValue = parseLike(defaultValue, text);
}

void ConfigItem::setEditorText(const std::string& text) {
  editorValue = parseLike(defaultValue, text);
}

// ---------------------------------------------------------------- locking

namespace {
// The Config this thread holds alone through its innermost owning WriteGuard, or null. A
// std::shared_mutex must not be locked again by the thread that owns it, so both guards consult
// this pointer before they lock.
thread_local const Config* tlWriter = nullptr;
}

Config::WriteGuard::WriteGuard(const Config& c) : config_(c), previous_(tlWriter) {
  // False when this thread already holds the same Config. Such a nested guard touches neither the
  // mutex nor tlWriter, and the outer guard does the unlocking.
  owner_ = tlWriter != &c;
  if (owner_) {
    c.registryMutex_.lock();
    tlWriter = &c;
  }
}

Config::WriteGuard::~WriteGuard() {
  if (owner_) {
    // Going back to previous_ instead of null makes an outer guard on another Config count as held
    // again once the inner one ends.
    tlWriter = previous_;
    config_.registryMutex_.unlock();
  }
}

// Needs no lock, since it reads a variable of the calling thread only. ReadGuard asks it once, in
// its constructor, and remembers the answer for its destructor.
bool Config::heldByThisThread() const { return tlWriter == this; }

// ---------------------------------------------------------------- registry

Config::Config() {}

// Binary search that relies on items_ being sorted by strcasecmp, the order addItemUnlocked keeps;
// renaming an item in place would break it. With an empty registry high starts at -1 and the
// result is -1. The caller holds the registry lock.
int Config::findUnlocked(const std::string& key) const {
  int low = 0, high = static_cast<int>(items_.size()) - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int cmp = strcasecmp(items_[middle]->name.c_str(), key.c_str());
    if (cmp > 0)
      high = middle - 1;
    else if (cmp < 0)
      low = middle + 1;
    else
      return middle;
  }
  return -1;
}

int Config::findItem(const std::string& key) const {
  ReadGuard g(*this);
  // The index is good only until the registry changes: an insertion moves the items behind it up
  // by one.
  return findUnlocked(key);
}

int Config::getItemIndex(const std::string& key) const {
  ReadGuard g(*this);
  int i = findUnlocked(key);
  if (i < 0) throw Exception(key + " does not exist");
  return i;
}

int Config::addItemUnlocked(std::unique_ptr<ConfigItem> item) {
  // Names that differ only in case count as duplicates, so "Debug" is refused once "debug" exists.
  // Both checks come before the insertion, and a throw leaves the registry as it was.
  if (findUnlocked(item->name) >= 0) throw Exception(item->name + " already exists");
  if (static_cast<int>(items_.size()) >= kRegistryCapacity)
    throw Exception("Cannot add " + item->name + ": no room for more than " +
                    std::to_string(kRegistryCapacity) + " settings");
  // Finds the place in front of the first larger name: "cdrdao" added to "binDir" and "debug" gets
  // position 1. findUnlocked depends on this order.
  size_t pos = 0;
  while (pos < items_.size() && strcasecmp(items_[pos]->name.c_str(), item->name.c_str()) <= 0)
    ++pos;
  // Only the pointers move, so the address of a ConfigItem stays the same when others are inserted
  // before it.
  items_.insert(items_.begin() + pos, std::move(item));
  return static_cast<int>(pos);
}

int Config::addItem(std::unique_ptr<ConfigItem> item) {
  WriteGuard g(*this);
  return addItemUnlocked(std::move(item));
}

int Config::itemCount() const {
  ReadGuard g(*this);
  return static_cast<int>(items_.size());
}

// at() throws std::out_of_range for a bad index. That includes the -1 of findItem, which becomes a
// huge unsigned number.
ConfigItem& Config::item(int index) { return *items_.at(index); }
const ConfigItem& Config::item(int index) const { return *items_.at(index); }

// The reference points into the registry, so it may be used only while the caller's lock lasts.
// The public accessors copy the value out before their guard ends.
const ConfigItem& Config::itemOf(const std::string& key) const {
  int i = findUnlocked(key);
  if (i < 0) throw Exception(key + " does not exist");
  return *items_[i];
}

// The type must match, nothing is converted: asking for "portNo", an Integer, as text throws just
// as a wrong key does, with another message.
std::string Config::activeTextUnlocked(const std::string& key) const {
  const Value& v = itemOf(key).activeValue;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  throw Exception("invalid item in getActiveValue");
}

int Config::activeIntUnlocked(const std::string& key) const {
  const Value& v = itemOf(key).activeValue;
  if (auto i = std::get_if<int>(&v)) return *i;
  throw Exception("invalid item in getActiveInt");
}

bool Config::activeBoolUnlocked(const std::string& key) const {
  const Value& v = itemOf(key).activeValue;
  if (auto b = std::get_if<bool>(&v)) return *b;
  throw Exception("invalid item in getActiveBoolean");
}

std::string Config::getActiveValue(const std::string& key) const {
  ReadGuard g(*this);
  return activeTextUnlocked(key);
}

int Config::getActiveInt(const std::string& key) const {
  ReadGuard g(*this);
  return activeIntUnlocked(key);
}

bool Config::getActiveBoolean(const std::string& key) const {
  ReadGuard g(*this);
  return activeBoolUnlocked(key);
}

bool Config::getEditorBoolean(const std::string& key) const {
  ReadGuard g(*this);
  // Reads the value being edited, which may differ from the active one until the edit is applied
  // and activated.
  const Value& v = itemOf(key).editorValue;
  if (auto b = std::get_if<bool>(&v)) return *b;
  throw Exception("invalid item in getEditorBoolean");
}

std::string Config::getDefaultValue(const std::string& key) const {
  ReadGuard g(*this);
  const Value& v = itemOf(key).defaultValue;
  if (auto s = std::get_if<std::string>(&v)) return *s;
  throw Exception("invalid item in getDefaultValue");
}

std::string Config::itemAssignment(int index) const {
  ReadGuard g(*this);
  const ConfigItem& it = *items_.at(index);
  std::string text = valueText(it.configuredValue);
  // Switches come out in the on/off form that parseBoolean also accepts, as in "simulation=off".
  // The test is on the text, so a String item holding exactly "true" is written as "on" too.
  if (text == "true") text = "on";
  else if (text == "false") text = "off";
  return it.name + "=" + text;
}

// Builds the key of a tool's path item. For "cdrecord" that is cdrecordInternalPath normally and
// cdrecordSimulationPath while simulation is active. mkisofs and readcd use their internal path in
// both modes.
std::string Config::toolPathUnlocked(const std::string& tool) const {
  std::string key;
  if (tool == "mkisofs" || tool == "readcd") {
    key = tool + "Internal";
  } else if (activeBoolUnlocked("simulation")) {
    key = findUnlocked(tool + "SimulationPath") >= 0 ? tool + "Simulation" : tool;
  } else {
    key = (tool == "cdrdao" || tool == "cdrecord") ? tool + "Internal" : tool;
  }
  return activeTextUnlocked(key + "Path");
}

std::string Config::getToolPath(const std::string& tool) const {
  ReadGuard g(*this);
  return toolPathUnlocked(tool);
}

std::string Config::mimeTypesText() const {
  ReadGuard g(*this);
  return mimeTypes;
}

// ---------------------------------------------------------------- error report

void Config::setError(int level, const std::string& message, const std::string& help) {
  std::lock_guard<std::mutex> g(errorMutex_);
  // Only a higher level replaces the report, so among errors of equal level the first one stays.
  // After clearError the level is 0, and a report needs at least level 1 to be kept.
  if (level <= errorLevel_) return;
  errorMessage_ = message;
  errorHelp_ = help;
  errorLevel_ = level;
}

void Config::clearError() {
  std::lock_guard<std::mutex> g(errorMutex_);
  errorLevel_ = 0;
  errorMessage_.clear();
  errorHelp_.clear();
}

int Config::errorLevel() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return errorLevel_;
}

std::string Config::errorMessage() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return errorMessage_;
}

std::string Config::errorHelp() const {
  std::lock_guard<std::mutex> g(errorMutex_);
  return errorHelp_;
}

// ---------------------------------------------------------------- caches

std::string Config::debugText() const {
  std::lock_guard<std::mutex> g(debugMutex_);
  return debug_;
}

// The caller holds the registry lock; a shared one is enough, because the items are only read. The
// keys must be registered with the expected types, otherwise the first accessor that fails throws
// and the caches after it keep their old values.
void Config::refreshCachesUnlocked() {
  std::string debug = activeTextUnlocked("debug");
  int level = activeIntUnlocked("logLevel");
  maxMBytesInSpoolDir = activeIntUnlocked("maxMBytesInSpoolDir");
  maxMBytesPerSession = activeIntUnlocked("maxMBytesPerSession");
  reservedMBytes = activeIntUnlocked("reservedMBytes");
  bool support = activeBoolUnlocked("supportForm");
  std::string logDir = activeTextUnlocked("logDir");
  {
    // debug_ is a string, not an atomic like the other caches, so debugText needs this mutex to
    // copy it whole. It is released before the log is called.
    std::lock_guard<std::mutex> g(debugMutex_);
    debug_ = debug;
  }
  logLevel = level;
  supportForm = support;
  log.setDebug(debug);
  log.setLevel(level);
  log.setSupportForm(support);
  log.setLogDir(logDir);
}

void Config::refreshCaches() {
  ReadGuard g(*this);
  refreshCachesUnlocked();
}

// ---------------------------------------------------------------- users and groups

std::string colonFileLookup(const std::string& path, int keyField, const std::string& wanted,
                            int valueField) {
  // Fields count from 0. In "disk:x:6:root", looking for "disk" in field 0 and asking for field 2
  // gives "6". A file that cannot be opened gives "", the same as no match.
  StdioFile f(path, "r");
  if (!f) return "";
  char buffer[1024];
  std::string result;
  while (fgets(buffer, sizeof buffer, f.get())) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
      size_t colon = line.find(':', start);
      // Empty fields are kept, so "a::b" has three and the numbers of later fields stay right.
      fields.push_back(line.substr(start, colon == std::string::npos ? std::string::npos
                                                                      : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    if (keyField < static_cast<int>(fields.size()) && fields[keyField] == wanted) {
      // The first matching line decides. If it is too short to have the value field, the result
      // stays empty and the search still ends.
      if (valueField < static_cast<int>(fields.size())) result = fields[valueField];
      break;
    }
  }
  return result;
}

int groupIdOf(const std::string& name) {
  std::string id = colonFileLookup("/etc/group", 0, name, 2);
  // An empty id stands for an unreadable file, an unknown name or an empty field alike. An id that
  // is not a number throws from parseInteger instead.
  if (id.empty()) throw Exception("Unknown group: " + name);
  return parseInteger(id);
}

std::string groupNameOf(int gid) {
  std::string text = std::to_string(gid);
  // Ids are compared as decimal text. One without an entry is no error: its number serves as the
  // name, so 4321 becomes "4321".
  std::string name = colonFileLookup("/etc/group", 2, text, 0);
  return name.empty() ? text : name;
}

int userIdOf(const std::string& name) {
  std::string id = colonFileLookup("/etc/passwd", 0, name, 2);
  if (id.empty()) throw Exception("Unknown user: " + name);
  return parseInteger(id);
}

std::string userNameOf(int uid) {
  std::string text = std::to_string(uid);
  std::string name = colonFileLookup("/etc/passwd", 2, text, 0);
  return name.empty() ? text : name;
}

// ---------------------------------------------------------------- defaults

std::string binToolDefault(const std::string& file, const std::vector<std::string>& dirs) {
  std::string first;
  for (const std::string& dir : dirs) {
    std::string candidate = pathJoin(dir, file);
    if (first.empty()) first = candidate;
    // F_OK asks only whether the path exists, not whether it may be executed. If no directory has
    // the file, the first candidate is returned so that the setting still names a path; an empty
    // list gives "".
    if (::access(candidate.c_str(), F_OK) == 0) return candidate;
  }
  return first;
}

std::string internalToolDefault(const std::string& file, const std::string& toolsDir) {
  return pathJoin(toolsDir, file);
}

void configLocationFromEnv(const std::string& value, std::string& dir, std::string& file) {
  file = stripTrailingSlashes(value);
  size_t slash = file.rfind('/');
  // "/opt/vd/config/" gives the file "/opt/vd/config" and the directory "/opt/vd". For "/config"
  // the slash is at 0 and an empty substring would result, hence the explicit "/".
  dir = (slash == std::string::npos || slash == 0) ? "/" : file.substr(0, slash);
}

std::string makeEditorPassword() {
  std::random_device source;
  // Both bounds are included, giving the 26 letters A to Z with equal chance and 26^8, about 209
  // billion, passwords.
  std::uniform_int_distribution<int> letter(0, 25);
  std::string password;
  for (int i = 0; i < 8; ++i) password += static_cast<char>('A' + letter(source));
  return password;
}

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  // A variable that is set but empty counts as set and yields "", not the fallback.
  return v ? std::string(v) : fallback;
}

bool linuxVersion26() {
  StdioFile f("/proc/version", "r");
  if (!f) return false;
  char buffer[1024];
  // The dot at the end of the prefix matters: 2.6.32 matches, 2.60 would not. If the file cannot
  // be opened or read, the answer is false.
  return fgets(buffer, sizeof buffer, f.get()) && startsWith(buffer, "Linux version 2.6.");
}

}  // namespace

// configDir and supportForm must be set before the call, since some defaults are made from them.
// References from item() taken earlier die with the clear().
void Config::addDefaultItems() {
  WriteGuard g(*this);
  items_.clear();
  auto add = [this](const char* name, Value v) {
    addItemUnlocked(std::make_unique<ConfigItem>(name, std::move(v)));
  };

  // Boolean keys
  add("anonymousUse", true);
  add("askForProjectInfo", false);
  add("ATAPIRawDeviceSupport", linuxVersion26());
  add("audioCDSupport", true);
  add("burnProof", false);
  add("cdrdao", false);
  add("copySupport", true);
  add("DVDSupport", true);
  add("ejectOnDone", true);
  add("ejectOnReservation", true);
  add("exportArchive", true);
  add("managedAccounts", false);
  // Data discs carry a manifest of their files' SHA-256 (and an image
  // made as a file its implanted MD5) unless the client says otherwise.
  add("manifest", false);
  add("MP3decoding", false);
  add("oggDecoding", false);
  add("overburnSupport", false);
  add("PAM", false);
  add("saveImageAs", true);
  add("showUsers", true);
  add("simulation", false);
  // Takes over the field's present value: true when called from load, which sets it just before,
  // and false on a newly made Config.
  add("supportForm", supportForm.load());
  add("tryPatchedCdrecord", false);
  add("useBurnFree", true);
  add("useUTF8", false);
  add("verify", true);
  add("writeProtection", true);

  // Integer keys
  add("defaultSpeed", 8);
  add("defaultSpeedAudio", 4);
  add("defaultSpeedCD-RW", 4);
  add("gracetime", 9);
  add("historyLength", 10);
  // Seconds from a browser's first byte until its whole request must have
  // arrived (of an upload only the head); a late head gets 408.
  add("httpRequestTimeout", 30);
  // Seconds a protocol connection may wait for its next command before it
  // is closed (0: for ever); idle connections would otherwise hold the
  // maxOpenConnections places.
  add("idleTimeout", 900);
  add("logLevel", 1);
  // The cache is set beside its item so that both agree before any refreshCaches call. A changed
  // default has to be changed in both places; the space limits below work the same way.
  logLevel = 1;
  add("maxMBytesInSpoolDir", 4000);
  maxMBytesInSpoolDir = 4000;
  add("maxMBytesPerSession", 800);
  maxMBytesPerSession = 800;
  // Browser connections served at once for one client address; one
  // address cannot take the places of all others.
  add("maxHttpConnectionsPerAddress", 32);
  add("maxOpenConnections", 10);
  // Quotas that leave room for other clients (0: none): protocol
  // connections of one client address and of one logged-in account ...
  add("maxConnectionsPerAddress", 5);
  add("maxConnectionsPerUser", 5);
  // ... spool sessions (slots of maxOpenSessions) of one address and one
  // account ...
  add("maxSessionsPerAddress", 2);
  add("maxSessionsPerUser", 2);
  // ... and browser sessions of one address and one account.
  add("maxBrowserSessionsPerAddress", 4);
  add("maxBrowserSessionsPerUser", 3);
  // Browser sessions at once (0: no limit); they hold no place of
  // maxOpenConnections. A session whose page went away ends after
  // browserGraceSeconds.
  add("maxBrowserSessions", 100);
  add("browserGraceSeconds", 60);
  add("maxOpenSessions", 3);
  add("portNo", 12411);
  add("reservedMBytes", 10);
  reservedMBytes = 10;
  add("transferLimitMB", 5000);

  // Directory and text keys
  add("binDir", envOr("BINDIR", "/usr/bin"));
  // The literal is wrapped in std::string because under older language rules a bare const char*
  // converts to the bool alternative of Value, which would make this a Boolean item.
  add("cdrdaoArgs", std::string("--source-driver generic-mmc-raw --driver generic-mmc"));
  add("cdrecordArgs", std::string());
  add("CSSFile", std::string("/default.css"));
  add("debug", std::string());
  add("defaultFilesDir", pathJoin(configDir, "default_files"));
  add("exportDir", envOr("EXPORTDIR", "/var/VIDivovad/export"));
  add("httpDir", envOr("HTTPDIR", "/var/VIDivovad/http"));
  add("logDir", envOr("LOGDIR", "/var/log/VIDivovad"));
  // The @SERVER@ and @PORT@ marks are stored as they stand; nothing here fills them in.
  add("logoURL", std::string("http://") + "@SERVER@" + ":" + "@PORT@" + "/penguin.png");
  add("mkisofsArgs", std::string("-disable-deep-relocation"));
  add("overburnSupportArgs", std::string("-dao -overburn"));
  add("password", std::string());
  add("PelorinDir", std::string("Pelorin"));
  add("projectsDir", envOr("PROJECTSDIR", "/var/VIDivovad/projects"));
  add("spoolDir", envOr("SPOOLDIR", "/var/spool/VIDivovad"));
  // Addresses of reverse proxies (blanks or commas between them) whose
  // X-Forwarded-For / Forwarded headers name the browser; empty: none is
  // believed and every browser counts with the address it connects from.
  add("trustedProxies", std::string());

  // Tool path keys
  const std::vector<std::string> binDirs = {envOr("BINDIR", "/usr/bin"), "/usr/bin",
                                            "/usr/local/bin"};
  const std::string toolsDir = envOr("TOOLSDIR", "/var/VIDivovad/bin");
  // The directories are searched now, at registration. A tool installed later in another directory
  // does not change the default until the defaults are built again.
  auto bin = [&](const char* key, const char* file) { add(key, binToolDefault(file, binDirs)); };
  auto internal = [&](const char* key, const char* file) {
    add(key, internalToolDefault(file, toolsDir));
  };
  // toolPathUnlocked puts these key names together from the tool name and "InternalPath",
  // "SimulationPath" or "Path", so a key spelled otherwise would not be found.
  internal("cdrdaoInternalPath", "cdrdao");
  bin("cdrdaoPath", "cdrdao");
  bin("cdrdaoSimulationPath", "cdrdao-dummy");
  internal("cdrecordInternalPath", "cdrecord");
  bin("cdrecordPath", "cdrecord");
  bin("cdrecordSimulationPath", "cdrecord-dummy");
  bin("dvd+rw-formatPath", "dvd+rw-format");
  bin("dvd+rw-formatSimulationPath", "dvd+rw-format-dummy");
  bin("dvd+rw-mediainfoPath", "dvd+rw-mediainfo");
  bin("growisofsPath", "growisofs");
  bin("growisofsSimulationPath", "growisofs-dummy");
  internal("mkisofsInternalPath", "mkisofs");
  bin("mkisofsPath", "mkisofs");
  bin("mpg123Path", "mpg123");
  bin("ogg123Path", "ogg123");
  internal("readcdInternalPath", "readcd");
  bin("readcdPath", "readcd");
  bin("rootGatePath", "VERavezEziv");
  bin("setSchedulerPath", "setScheduler");
  bin("soxPath", "sox");
  bin("verifyPath", "ZODuvirud");
  bin("verifySimulationPath", "ZODuvirud-dummy");

  // Gives the log the default level and support setting already now, so that they apply while the
  // files are read. refreshCaches later passes on the configured ones.
  log.setLevel(logLevel);
  log.setSupportForm(supportForm);
}

// ---------------------------------------------------------------- start-up

void Config::load(const std::string& configFileOverride) {
  // An exception that gets as far as the handlers below skips the remaining steps, is printed, and
  // leaves the fields set so far in place.
  try {
    cdrecordVersion = "cdrecord";
    growisofsVersion.clear();
    mkisofsVersion = "mkisofs";
    mpg123Version.clear();
    ogg123Version.clear();
    soxVersion.clear();

    configDir = "/etc/VIDivovad";
    configFile = pathJoin(configDir, "config");
    if (const char* env = getenv("VIDivovadConfig")) configLocationFromEnv(env, configDir, configFile);
    // The override changes the file alone, while the environment variable changes the directory
    // too. With an override the accounts, greeting and waitForCD files therefore still come from
    // configDir.
    if (!configFileOverride.empty()) configFile = configFileOverride;

    // Without this a report left by an earlier load would keep out new ones of the same or a lower
    // level.
    clearError();
    copyReaderFound = false;
    writerCount = 0;

    accountsFile = pathJoin(configDir, "accounts");
    {
      std::lock_guard<std::mutex> g(debugMutex_);
      debug_.clear();
    }
    eMailOnError.reset();
    groupName = "zktserve";
    imageOnTheFly = true;
    greetingFile = pathJoin(configDir, "greeting");
    laser = true;
    maxCopies = 10;
    maxSpeed = 8;
    mkisofsWithUTF8 = false;
    organization = "unknown";
    removeSessions = false;
    statusPortNo = 0;
    supportForm = true;
    userName = "zktserve";
    readingMainFile = true;
    waitForCD = 10;
    waitForCDFile = pathJoin(configDir, "waitForCD");

    // Has to follow the assignments of configDir and supportForm, which it reads, and precede
    // readConfigFiles, which activates the items registered here.
    addDefaultItems();

    try {
      gid = groupIdOf(groupName);
    } catch (const Exception&) {
      // Without a usable group entry the daemon's group becomes id 0 under the name /etc/group has
      // for it, or "0" if it has none. The user below is handled the same way.
      gid = 0;
      groupName = groupNameOf(0);
    }
    try {
      uid = userIdOf(userName);
    } catch (const Exception&) {
      uid = 0;
      userName = userNameOf(0);
    }

    try {
      readConfigFiles();
    } catch (const Exception& e) {
      std::lock_guard<std::mutex> g(errorMutex_);
      // Failing to read the files does not end start-up: it is kept as a level 100 report, unless
      // one at least as high is already there, and the password step still runs.
      if (errorLevel_ < 100) {
        errorMessage_ = e.message();
        errorHelp_ = e.help();
        errorLevel_ = 100;
      }
    }

    // "pickanew" is what readPassword returns when the password file cannot be opened, so a first
    // start gets a generated password. A failed write throws to the handler below.
    if (readPassword() == "pickanew") writePassword(makeEditorPassword());
  } catch (const Exception& e) {
    // The log is not open yet: the reason (in the help) goes out here too.
    std::printf("Config::load(): %s%s%s\n", e.message().c_str(), e.help().empty() ? "" : ": ",
                e.help().c_str());
    // stdout may be buffered when it goes to a file or pipe; flushing brings the message out at
    // once.
    std::fflush(stdout);
  } catch (const std::exception& e) {
    // Catches failures from the standard library, such as std::random_device finding no source, so
    // that they do not leave load either.
    std::printf("Config::load(): %s\n", e.what());
    std::fflush(stdout);
  }
}

}  // namespace vd
