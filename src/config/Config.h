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
// "invalid integer <" + text + ">". "" and "-" give 0.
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
  std::string mimeTypes;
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
  bool readingMainFile = true;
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

 private:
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

}  // namespace vd
