// The configuration registry and the plain settings of the daemon.
// One global instance, `config`; tests construct their own.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "config/SafeFile.h"

namespace vd {

// A configuration value: Boolean, Integer or String. The alternative held
// fixes the item's type for good.
using Value = std::variant<bool, int, std::string>;

// "Boolean", "Integer" or "String".
const char* valueClass(const Value& v);
// "true"/"false", decimal text, or the text itself.
std::string valueText(const Value& v);

// Leading/trailing blanks and tabs ignored; 1/on/true, 0/off/false in any
// case. Throws "invalid boolean".
bool parseBoolean(const std::string& text);
// Leading blanks skipped, optional '-', digits only. Throws
// "invalid integer <" + text + ">". "" and "-" give 0. Values outside
// 32 bits are refused with the same message.
int parseInteger(const std::string& text);

struct ConfigItem {
  ConfigItem(std::string name, Value defaultValue);

  std::string name;
  Value defaultValue;
  Value editorValue;
  Value configuredValue;
  Value activeValue;
  int line = -1;
  std::string note;

  void resetEditorValue();   // editor := configured
  void applyEditorValue();   // configured := editor (never for "password")
  void activate();           // active := configured
  void setConfiguredText(const std::string& text);  // parsed by type
  void setEditorText(const std::string& text);
};

// Number of medium types of a writer and their names in table order.
constexpr int kMediumTypes = 8;
extern const char* const kMediumTypeNames[kMediumTypes];  // CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW

// One entry of the writer table, filled by device detection.
struct WriterEntry {
  std::string device;           // cdrecord dev= address
  std::string keyPrefix;        // "device." + model + "-" + n
  std::string writerRawDevice;  // block device
  std::string imageFile;        // spoolDir/cdimage<i>.iso
  std::string description;      // vendor and product / inquiry text
  std::string writerType;       // "CD-R, CD-RW" or "-"
  std::array<int, kMediumTypes> maxSpeeds{};
};

// The two forms of Config::configText.
enum class ConfigTextForm { File, Html };

constexpr int kMaxWriters = 20;
constexpr int kRegistryCapacity = 200;

class Config {
 public:
  Config();

  // --- registry (lookups ignore case) ---
  int findItem(const std::string& key) const;     // index or -1
  int getItemIndex(const std::string& key) const; // throws key + " does not exist"
  int addItem(std::unique_ptr<ConfigItem> item);  // throws name + " already exists"
  int itemCount() const;
  // Items in sorted order. The reference is not guarded: callers hold the
  // registry lock (shared, or a WriteGuard when they change the item) for
  // as long as they use it.
  ConfigItem& item(int index);
  const ConfigItem& item(int index) const;

  // Accessors return copies, so a value stays valid while a reload or an
  // editor save replaces it.
  std::string getActiveValue(const std::string& key) const;
  int getActiveInt(const std::string& key) const;
  bool getActiveBoolean(const std::string& key) const;
  bool getEditorBoolean(const std::string& key) const;
  std::string getDefaultValue(const std::string& key) const;
  std::string itemAssignment(int index) const;  // name=value, true/false as on/off
  std::string getToolPath(const std::string& tool) const;
  // A copy of mimeTypes, which a reload replaces under the registry lock.
  std::string mimeTypesText() const;

  // Readers of the registry share this lock; reload and the editor take it
  // alone while they change items.
  std::shared_mutex& registryLock() const { return registryMutex_; }

  // --- error report ---
  void setError(int level, const std::string& message, const std::string& help);
  void clearError();
  int errorLevel() const;
  std::string errorMessage() const;
  std::string errorHelp() const;

  // Start-up: fills everything; never throws.
  void load(const std::string& configFileOverride);
  // Empties the registry and adds every key at its built-in default (what
  // load does before it reads the files); the space limit and log level
  // caches follow. Tests use it to get a registry without any file.
  void addDefaultItems();
  // Copies logLevel, debug, supportForm and the spool limits from the active
  // values into the caches (and into the log).
  void refreshCaches();

  // --- plain fields ---
  std::string cdrecordVersion = "cdrecord", growisofsVersion, mkisofsVersion = "mkisofs",
              mpg123Version, ogg123Version, soxVersion;
  std::string configDir = "/etc/VIDivovad";
  std::string configFile = "/etc/VIDivovad/config";
  std::atomic<bool> copyReaderFound{false};
  int writerCount = 0;
  std::string mimeTypes;  // the text of mime.types; read it through mimeTypesText()
  std::string accountsFile = "/etc/VIDivovad/accounts";
  std::optional<std::string> eMailOnError;
  int gid = 0;
  std::string groupName = "zktserve";
  bool imageOnTheFly = true;
  std::string greetingFile;
  bool laser = true;
  int maxCopies = 10;
  int maxSpeed = 8;
  bool mkisofsWithUTF8 = false;
  std::string organization = "unknown";
  bool removeSessions = false;
  unsigned short statusPortNo = 0;
  int uid = 0;
  std::string userName = "zktserve";
  int waitForCD = 10;
  std::string waitForCDFile;
  std::array<WriterEntry, kMaxWriters> writers;

  // caches of hot active values
  std::atomic<int> logLevel{0};
  std::atomic<int> maxMBytesInSpoolDir{0};
  std::atomic<int> maxMBytesPerSession{0};
  std::atomic<int> reservedMBytes{0};
  std::atomic<bool> supportForm{false};
  std::string debugText() const;

  // --- configuration file (ConfigFile.cpp) ---
  // Creates the missing default files, reads the main file and the root
  // file, activates every item and refreshes the caches. Takes the registry
  // lock alone itself. Throws what creating a file or opening the main file
  // throws.
  void readConfigFiles();
  // Reads one file; a bad line goes to the error report and is skipped.
  void readConfigFile(const std::string& path, bool mainFile);
  // Applies one key and value; throws on a bad line. The caller holds the
  // registry lock alone (a WriteGuard).
  void handleConfigLine(const std::string& key, const std::string& value, int lineNumber);
  // Key and value of one line; both empty for comments and blank lines.
  static void splitConfigLine(const std::string& line, std::string& key, std::string& value);
  void createConfigFile();
  void createGreetingFile();
  void createWaitForCDFile();
  // The configuration text of the running values: the lines of a new
  // configuration file, or the HTML form of the read-only summary page
  // (sections as headings, without user and group). Shares the registry
  // lock and changes nothing, so any number of pages render at once.
  std::string configText(ConfigTextForm form) const;
  std::string passwordFile() const;  // configDir + "/password"
  // The editor password, or "pickanew" when the file cannot be opened.
  std::string readPassword() const;
  // Throws "Cannot write password to " + path.
  void writePassword(const std::string& password);
  // The disk under the files of the configuration directory; tests put a
  // full one here.
  std::shared_ptr<FileEnv> fileEnv = FileEnv::system();

  // Holds registryLock() alone for the calling thread. Accessors called by
  // that thread while it holds the guard do not lock again, and a nested
  // guard of the same thread is a no-op.
  class WriteGuard {
   public:
    explicit WriteGuard(const Config& config);
    ~WriteGuard();
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;

   private:
    const Config& config_;
    const Config* previous_;
    bool owner_;
  };
  bool heldByThisThread() const;

 private:
  // Shares registryLock() unless the calling thread holds a WriteGuard.
  class ReadGuard {
   public:
    explicit ReadGuard(const Config& c) : c_(c), locked_(!c.heldByThisThread()) {
      if (locked_) c_.registryMutex_.lock_shared();
    }
    ~ReadGuard() {
      if (locked_) c_.registryMutex_.unlock_shared();
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;

   private:
    const Config& c_;
    bool locked_;
  };
  int findUnlocked(const std::string& key) const;
  const ConfigItem& itemOf(const std::string& key) const;  // throws key + " does not exist"
  const Value& activeOf(const std::string& key, const char* accessor) const;
  std::string activeTextUnlocked(const std::string& key) const;
  int activeIntUnlocked(const std::string& key) const;
  bool activeBoolUnlocked(const std::string& key) const;
  std::string toolPathUnlocked(const std::string& tool) const;
  int addItemUnlocked(std::unique_ptr<ConfigItem> item);
  void refreshCachesUnlocked();
  void reportLineError(const std::string& path, int lineNumber, const std::string& key,
                       const std::string& value, const std::string& message);

  // The file being read: user and group are taken from the root file only.
  bool readingMainFile = true;
  mutable std::shared_mutex registryMutex_;
  std::vector<std::unique_ptr<ConfigItem>> items_;
  mutable std::mutex errorMutex_;
  std::string errorMessage_, errorHelp_;
  int errorLevel_ = 0;
  mutable std::mutex debugMutex_;
  std::string debug_;
};

extern Config config;

// User and group lookups over /etc/passwd and /etc/group.
int groupIdOf(const std::string& name);        // throws "Unknown group: " + name
std::string groupNameOf(int gid);
int userIdOf(const std::string& name);         // throws "Unknown user: " + name
std::string userNameOf(int uid);
// The lookup behind them: field valueField of the first line of a
// colon-separated file whose field keyField equals wanted; "" when none.
std::string colonFileLookup(const std::string& path, int keyField, const std::string& wanted,
                            int valueField);

// Defaults of the tool path keys. Bin rule: the first of dir + "/" + file
// for the given directories that exists, else the first one. Internal rule:
// toolsDir + "/" + file.
std::string binToolDefault(const std::string& file, const std::vector<std::string>& dirs);
std::string internalToolDefault(const std::string& file, const std::string& toolsDir);

// The configuration file and directory named by a value of the variable
// VIDivovadConfig: the file is the value without trailing '/', the
// directory everything before its last '/' ("/" when there is none or only
// a leading one).
void configLocationFromEnv(const std::string& value, std::string& dir, std::string& file);

// 8 random capital letters from the system's random source.
std::string makeEditorPassword();

}  // namespace vd
