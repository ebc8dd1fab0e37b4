#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace {

// Settings the registry holds before any device item is added.
constexpr int kBuiltInItems = 89;

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps a copy of the old value, because the pointer from getenv may no longer hold it after
  // setenv. A null value means the variable is removed for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // An empty old_ means the variable did not exist before, so it is removed again. A variable that
  // existed with an empty text is put back as empty, not removed.
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  // mkdtemp replaces the six X characters in place, so the template must be a writable array and
  // not a literal.
  TempDir() {
    char tmpl[] = "/tmp/cfgregXXXXXX";
    path = mkdtemp(tmpl);
  }
  // A directory that can't be removed is recorded as a test failure; a destructor has no other
  // good way to report it.
  ~TempDir() {
    if (!vdtest::removeTree(path)) ADD_FAILURE() << path;
  }
  // The temporary stream is closed at the end of the statement, so the file is on disk when touch
  // returns.
  void touch(const std::string& name) const { std::ofstream(path + "/" + name) << "x"; }
  std::string path;
};

using vdtest::errorOf;

// --- value texts ---

TEST(ParseBoolean, Table) {
  struct Case {
    const char* text;
    int expected;  // 1 true, 0 false, -1 "invalid boolean"
  } cases[] = {
      {"1", 1},          {"on", 1},     {"ON", 1},    {" \tON \t", 1}, {"True", 1},
      {"0", 0},          {"off", 0},    {"OfF", 0},   {"false", 0},    {"\tFALSE ", 0},
      {"yes", -1},       {"", -1},      {"  ", -1},   {"no", -1},      {"2", -1},
      {"o n", -1},       {"onx", -1},   {"01", -1},
  };
  for (const Case& c : cases) {
    // The angle brackets make blanks and empty texts visible in a failure report, as in "<  >".
    SCOPED_TRACE(std::string("<") + c.text + ">");
    if (c.expected < 0)
      EXPECT_EQ("invalid boolean", errorOf([&] { vd::parseBoolean(c.text); }));
    else
      EXPECT_EQ(c.expected == 1, vd::parseBoolean(c.text));
  }
}

// Leading blanks are accepted, but a leading tab, a trailing blank and a plus sign are not. An
// empty text and a lone "-" both give 0. Values outside the 32-bit range are errors and don't
// wrap: 2147483647 passes, 2147483648 is refused.
TEST(ParseInteger, Table) {
  struct Case {
    const char* text;
    bool ok;
    // The lowest value is written as -2147483647 - 1 in the table, because 2147483648 does not fit
    // an int before the minus is applied.
    int expected;
  } cases[] = {
      {"12411", true, 12411},     {" -12", true, -12},         {"   7", true, 7},
      {"", true, 0},              {"-", true, 0},              {"0", true, 0},
      {"007", true, 7},           {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"12 ", false, 0},          {"\t12", false, 0},          {"+5", false, 0},
      {"1a", false, 0},           {"--1", false, 0},           {"- 1", false, 0},
      {"2147483648", false, 0},   {"99999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("<") + c.text + ">");
    if (c.ok)
      EXPECT_EQ(c.expected, vd::parseInteger(c.text));
    else
      EXPECT_EQ(std::string("invalid integer <") + c.text + ">",
                errorOf([&] { vd::parseInteger(c.text); }));
  }
}

// Follows one item through its values. The type is fixed by the initial value, so every later text
// for this item has to parse as an integer.
TEST(ConfigItem, ValueFlowKeepsTheType) {
  vd::ConfigItem item("portNo", 12411);
  EXPECT_EQ(-1, item.line);
  // Setting the configured text leaves the active value at 12411; activate() is the separate step
  // that makes 2000 take effect.
  item.setConfiguredText("2000");
  EXPECT_EQ(vd::Value(12411), item.activeValue);
  item.activate();
  EXPECT_EQ(vd::Value(2000), item.activeValue);
  // A refused text changes nothing: the editor value is still the initial 12411, although 2000 is
  // configured and active by now.
  EXPECT_EQ("invalid integer <x>", errorOf([&] { item.setEditorText("x"); }));
  EXPECT_EQ(vd::Value(12411), item.editorValue);
  // The reset drops the editor's own value and brings in 2000, which is what the item is
  // configured to at this point.
  item.resetEditorValue();
  EXPECT_EQ(vd::Value(2000), item.editorValue);
  item.setEditorText("3000");
  item.applyEditorValue();
  EXPECT_EQ(vd::Value(3000), item.configuredValue);
  // After three texts the configured value must still hold an integer, not a string such as
  // "3000".
  EXPECT_STREQ("Integer", vd::valueClass(item.configuredValue));

  // The item named "password" is an exception to the flow above: applying the editor value does
  // not carry "secret" into the configured value, which stays empty.
  vd::ConfigItem password("password", std::string());
  password.setEditorText("secret");
  password.applyEditorValue();
  EXPECT_EQ(vd::Value(std::string()), password.configuredValue);
}

// --- the registry ---

class Registry : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test starts with the untouched
  // default items.
  void SetUp() override { c.addDefaultItems(); }
  vd::Config c;
};

TEST_F(Registry, HoldsTheKeyTableSortedWithoutCase) {
  ASSERT_EQ(kBuiltInItems, c.itemCount());
  for (int i = 1; i < c.itemCount(); ++i)
    EXPECT_LT(strcasecmp(c.item(i - 1).name.c_str(), c.item(i).name.c_str()), 0)
        << c.item(i - 1).name << " " << c.item(i).name;
  int booleans = 0, integers = 0, texts = 0;
  for (int i = 0; i < c.itemCount(); ++i) {
    const vd::ConfigItem& it = c.item(i);
    EXPECT_EQ(-1, it.line);
    EXPECT_EQ(it.defaultValue, it.activeValue);
    EXPECT_EQ(it.defaultValue, it.editorValue);
    switch (it.defaultValue.index()) {
      case 0: ++booleans; break;
      case 1: ++integers; break;
      default: ++texts; break;
    }
  }
  EXPECT_EQ(26, booleans);
  EXPECT_EQ(24, integers);
  EXPECT_EQ(39, texts);
}

TEST_F(Registry, LookupIgnoresCase) {
  int index = c.findItem("httpDir");
  ASSERT_GE(index, 0);
  EXPECT_EQ(index, c.findItem("HttpDir"));
  EXPECT_EQ(index, c.findItem("HTTPDIR"));
  EXPECT_EQ("httpDir", c.item(index).name);
  // A name one character short must not match, so a lookup needs the full name. findItem reports a
  // miss as -1, while getItemIndex throws.
  EXPECT_EQ(-1, c.findItem("httpDi"));
  EXPECT_EQ("noSuchKey does not exist", errorOf([&] { c.getItemIndex("noSuchKey"); }));
}

TEST_F(Registry, AccessorsCheckTheType) {
  EXPECT_EQ(12411, c.getActiveInt("portNo"));
  EXPECT_TRUE(c.getActiveBoolean("useBurnFree"));
  EXPECT_EQ("/default.css", c.getActiveValue("cssfile"));
  EXPECT_FALSE(c.getEditorBoolean("PAM"));
  EXPECT_EQ("-dao -overburn", c.getDefaultValue("overburnSupportArgs"));

  // Each call is wrapped in a std::function so that accessors with different return types fit one
  // table. A wrong type names the accessor in the message; a missing key is quoted in the caller's
  // spelling.
  struct Case {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { c.getActiveInt("spoolDir"); }, "invalid item in getActiveInt"},
      {[&] { c.getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { c.getActiveBoolean("logLevel"); }, "invalid item in getActiveBoolean"},
      {[&] { c.getEditorBoolean("spoolDir"); }, "invalid item in getEditorBoolean"},
      {[&] { c.getDefaultValue("verify"); }, "invalid item in getDefaultValue"},
      {[&] { c.getActiveValue("nothing"); }, "nothing does not exist"},
      {[&] { c.getActiveInt("nothing2"); }, "nothing2 does not exist"},
      {[&] { c.getActiveBoolean("Nothing3"); }, "Nothing3 does not exist"},
  };
  for (const Case& k : cases) EXPECT_EQ(k.message, errorOf(k.call));
}

TEST_F(Registry, AddItemRefusesDuplicatesInAnyCase) {
  EXPECT_EQ("PORTNO already exists",
            errorOf([&] { c.addItem(std::make_unique<vd::ConfigItem>("PORTNO", 1)); }));
  EXPECT_EQ(kBuiltInItems, c.itemCount());
  int index = c.addItem(std::make_unique<vd::ConfigItem>("device.Model-1.CD", 16));
  EXPECT_EQ("device.Model-1.CD", c.item(index).name);
  EXPECT_EQ(index, c.findItem("DEVICE.model-1.cd"));
  EXPECT_LT(strcasecmp(c.item(index - 1).name.c_str(), "device.Model-1.CD"), 0);
  EXPECT_GT(strcasecmp(c.item(index + 1).name.c_str(), "device.Model-1.CD"), 0);
}

TEST_F(Registry, NeverGrowsPastTwoHundredItems) {
  for (int i = kBuiltInItems; i < vd::kRegistryCapacity; ++i)
    c.addItem(std::make_unique<vd::ConfigItem>("device.D-" + std::to_string(i), i));
  ASSERT_EQ(200, c.itemCount());
  EXPECT_NE("",
            errorOf([&] { c.addItem(std::make_unique<vd::ConfigItem>("device.X", 1)); }));
  EXPECT_EQ(200, c.itemCount());
  EXPECT_EQ(-1, c.findItem("device.X"));
}

TEST_F(Registry, ItemAssignmentWritesBooleansAsOnOff) {
  EXPECT_EQ("useBurnFree=on", c.itemAssignment(c.getItemIndex("useBurnFree")));
  // The key is written in its stored spelling, so asking for "pam" gives "PAM=off".
  EXPECT_EQ("PAM=off", c.itemAssignment(c.getItemIndex("pam")));
  EXPECT_EQ("portNo=12411", c.itemAssignment(c.getItemIndex("portNo")));
  EXPECT_EQ("cdrecordArgs=", c.itemAssignment(c.getItemIndex("cdrecordArgs")));
  // There is no activate() here on purpose: the assignment text shows the configured value, -5,
  // while 12411 is still active.
  c.item(c.getItemIndex("portNo")).setConfiguredText("-5");
  EXPECT_EQ("portNo=-5", c.itemAssignment(c.getItemIndex("portNo")));
}

TEST_F(Registry, ToolPathRule) {
  // The new text has to be activated as well, since setting it changes only the configured value.
  auto setText = [&](const std::string& key, const std::string& value) {
    vd::ConfigItem& it = c.item(c.getItemIndex(key));
    it.setConfiguredText(value);
    it.activate();
  };
  const char* keys[] = {"cdrecordInternalPath", "cdrecordPath", "cdrecordSimulationPath",
                        "cdrdaoInternalPath", "cdrdaoPath", "cdrdaoSimulationPath",
                        "mkisofsInternalPath", "mkisofsPath", "readcdInternalPath",
                        "readcdPath", "dvd+rw-mediainfoPath", "growisofsPath",
                        "growisofsSimulationPath", "verifyPath", "verifySimulationPath",
                        "soxPath", "setSchedulerPath"};
  // Each path item gets its own key name as value, so a wrong choice shows at once which item was
  // read. Keys such as "cdrecordPath" are filled too, although no row of the table expects them.
  for (const char* k : keys) setText(k, std::string("/") + k);

  struct Case {
    const char* tool;
    const char* off;
    const char* on;
  } cases[] = {
      {"cdrecord", "/cdrecordInternalPath", "/cdrecordSimulationPath"},
      {"cdrdao", "/cdrdaoInternalPath", "/cdrdaoSimulationPath"},
      {"mkisofs", "/mkisofsInternalPath", "/mkisofsInternalPath"},
      {"readcd", "/readcdInternalPath", "/readcdInternalPath"},
      {"dvd+rw-mediainfo", "/dvd+rw-mediainfoPath", "/dvd+rw-mediainfoPath"},
      {"growisofs", "/growisofsPath", "/growisofsSimulationPath"},
      {"verify", "/verifyPath", "/verifySimulationPath"},
      {"sox", "/soxPath", "/soxPath"},
      {"setScheduler", "/setSchedulerPath", "/setSchedulerPath"},
  };
  // The switch matters only for tools with a simulation path. With it on, cdrecord moves from its
  // internal path to the simulation path, while mkisofs and readcd keep the internal one and sox
  // its plain path.
  for (bool simulation : {false, true}) {
    vd::ConfigItem& sim = c.item(c.getItemIndex("simulation"));
    sim.setConfiguredText(simulation ? "on" : "off");
    sim.activate();
    for (const Case& k : cases)
      EXPECT_EQ(simulation ? k.on : k.off, c.getToolPath(k.tool)) << k.tool << " " << simulation;
  }
  // A tool without a special rule is looked up as its name plus "Path", and that built key appears
  // in the message.
  EXPECT_EQ("nosuchtoolPath does not exist", errorOf([&] { c.getToolPath("nosuchtool"); }));
  // The tool names are case-sensitive: "MKISOFS" is not the internal copy.
  EXPECT_EQ("/mkisofsPath", c.getToolPath("MKISOFS"));
}

TEST_F(Registry, ToolPathNeedsABooleanSimulation) {
  // A registry without default items shows the order of the lookups: for sox the simulation switch
  // is read before the path, while mkisofs goes straight to its internal path and never needs the
  // switch.
  vd::Config empty;
  EXPECT_EQ("simulation does not exist", errorOf([&] { empty.getToolPath("sox"); }));
  EXPECT_EQ("mkisofsInternalPath does not exist",
            errorOf([&] { empty.getToolPath("mkisofs"); }));
}

// --- defaults from the environment ---

TEST(ToolDefaults, BinRuleTakesTheFirstExistingCandidate) {
  // The directories are tried in list order, and the file must exist to win. When no directory has
  // it, as for sox, the answer is the first directory's path anyway. Adding growisofs to earlier
  // directories therefore moves the answer step by step towards bin.
  TempDir bin, usrBin, usrLocalBin;
  usrLocalBin.touch("growisofs");
  std::vector<std::string> dirs = {bin.path, usrBin.path, usrLocalBin.path};
  EXPECT_EQ(usrLocalBin.path + "/growisofs", vd::binToolDefault("growisofs", dirs));
  EXPECT_EQ(bin.path + "/sox", vd::binToolDefault("sox", dirs));
  usrBin.touch("growisofs");
  EXPECT_EQ(usrBin.path + "/growisofs", vd::binToolDefault("growisofs", dirs));
  bin.touch("growisofs");
  EXPECT_EQ(bin.path + "/growisofs", vd::binToolDefault("growisofs", dirs));
  // Directory + "/" + file, only trailing '/' characters removed.
  EXPECT_EQ("//cdrecord", vd::binToolDefault("cdrecord", {"/"}));
  // A slash at the end of the directory is kept, so joining gives two slashes.
  EXPECT_EQ("/opt/tools//cdrecord", vd::internalToolDefault("cdrecord", "/opt/tools/"));
  EXPECT_EQ("/opt/tools/cdrecord", vd::internalToolDefault("cdrecord", "/opt/tools"));
}

TEST(ToolDefaults, EnvironmentNamesTheDirectories) {
  TempDir bin, tools;
  bin.touch("sox");
  // setenv copies the text, so the temporary string behind c_str() may end with this statement.
  ScopedEnv e1("BINDIR", (bin.path + "/").c_str());
  ScopedEnv e2("TOOLSDIR", tools.path.c_str());
  ScopedEnv e3("SPOOLDIR", "/srv/spool/");
  // Removing LOGDIR makes the built-in default appear below, whatever the environment of the test
  // run holds.
  ScopedEnv e4("LOGDIR", nullptr);
  vd::Config c;
  c.addDefaultItems();
  EXPECT_EQ(bin.path + "/", c.getActiveValue("binDir"));
  // The directory keeps its trailing slash, so the path has two; the file is still found there,
  // because bin holds a "sox".
  EXPECT_EQ(bin.path + "//sox", c.getActiveValue("soxPath"));
  // The tools directory is empty, yet the path is given: internal tools are not checked for
  // existence.
  EXPECT_EQ(tools.path + "/cdrecord", c.getActiveValue("cdrecordInternalPath"));
  EXPECT_EQ("/srv/spool/", c.getActiveValue("spoolDir"));
  EXPECT_EQ("/var/log/VIDivovad", c.getActiveValue("logDir"));
  EXPECT_EQ("/etc/VIDivovad/default_files", c.getActiveValue("defaultFilesDir"));
  // The placeholders stay in the stored value as they are; they are not filled in when the
  // defaults are built.
  EXPECT_EQ("http://@SERVER@:@PORT@/penguin.png", c.getActiveValue("logoURL"));
}

TEST(ConfigLocation, VariableNamesFileAndDirectory) {
  struct Case {
    const char* value;
    const char* dir;
    const char* file;
  } cases[] = {
      {"/srv/vd/config", "/srv/vd", "/srv/vd/config"},
      {"/srv/vd/config//", "/srv/vd", "/srv/vd/config"},
      {"myconfig", "/", "myconfig"},
      {"/config", "/", "/config"},
      {"rel/dir/cfg", "rel/dir", "rel/dir/cfg"},
  };
  // Trailing slashes are dropped first, then the text is split at its last slash:
  // "/srv/vd/config//" gives "/srv/vd" and "/srv/vd/config". With no slash, or just the leading
  // one, the directory is "/".
  for (const Case& k : cases) {
    std::string dir, file;
    vd::configLocationFromEnv(k.value, dir, file);
    EXPECT_EQ(k.dir, dir) << k.value;
    EXPECT_EQ(k.file, file) << k.value;
  }
}

// --- users and groups ---

TEST(ColonFiles, LookupByFields) {
  TempDir d;
  std::string path = d.path + "/group";
  // Fields count from 0, and the arguments are the field to compare, its text and the field to
  // return. The line "short" has too few fields and must be passed over, and the last line counts
  // although it has no newline.
  std::ofstream(path) << "root:x:0:\nburners:x:1234:alice,bob\nshort\nlast:x:77";
  EXPECT_EQ("1234", vd::colonFileLookup(path, 0, "burners", 2));
  EXPECT_EQ("burners", vd::colonFileLookup(path, 2, "1234", 0));
  EXPECT_EQ("77", vd::colonFileLookup(path, 0, "last", 2));
  // The whole field has to match; "burn" must not find "burners". No match and a missing file both
  // give an empty text, not an exception.
  EXPECT_EQ("", vd::colonFileLookup(path, 0, "burn", 2));
  EXPECT_EQ("", vd::colonFileLookup(path, 0, "nobody", 2));
  EXPECT_EQ("", vd::colonFileLookup(d.path + "/missing", 0, "root", 2));
}

TEST(ColonFiles, SystemUsersAndGroups) {
  EXPECT_EQ(0, vd::userIdOf("root"));
  EXPECT_EQ("root", vd::userNameOf(0));
  EXPECT_EQ(0, vd::groupIdOf("root"));
  EXPECT_EQ("Unknown user: no-such-user-x", errorOf([] { vd::userIdOf("no-such-user-x"); }));
  EXPECT_EQ("Unknown group: no-such-group-x",
            errorOf([] { vd::groupIdOf("no-such-group-x"); }));
  // Unknown names throw, but an unknown number comes back as its decimal text. The check expects
  // that the machine has no user or group 987654.
  EXPECT_EQ("987654", vd::userNameOf(987654));
  EXPECT_EQ("987654", vd::groupNameOf(987654));
}

// --- the error report ---

TEST(ErrorReport, OnlyAStrictlyHigherLevelReplaces) {
  vd::Config c;
  c.setError(95, "Reload config pending", "Close all connections to VIDivovad!");
  EXPECT_EQ(95, c.errorLevel());
  c.setError(95, "second", "");
  EXPECT_EQ("Reload config pending", c.errorMessage());
  // Level 100 replaces 95. The second 100 and the later 95 change nothing, so the first error at
  // the highest level is the one that stays.
  c.setError(100, "first error", "/config/error/x.html");
  c.setError(100, "second error", "");
  c.setError(95, "pending again", "");
  EXPECT_EQ(100, c.errorLevel());
  EXPECT_EQ("first error", c.errorMessage());
  EXPECT_EQ("/config/error/x.html", c.errorHelp());
  c.clearError();
  EXPECT_EQ(0, c.errorLevel());
  EXPECT_EQ("", c.errorMessage());
  EXPECT_EQ("", c.errorHelp());
  // After clearing, the level is 0, and 0 is not higher than 0, so a report at level zero is never
  // taken.
  c.setError(0, "level zero", "");
  EXPECT_EQ("", c.errorMessage());
}

// --- start-up ---

TEST(EditorPassword, EightCapitals) {
  std::string a = vd::makeEditorPassword(), b = vd::makeEditorPassword();
  ASSERT_EQ(8u, a.size());
  for (char ch : a) EXPECT_TRUE(ch >= 'A' && ch <= 'Z') << a;
  // Two equal passwords are possible but have a chance of about 1 in 209 billion, so a failure
  // here points to a generator that repeats itself.
  EXPECT_NE(a, b);  // 26^8 possibilities
}

TEST(Load, VariableChoosesTheDirectoryAndItsFiles) {
  TempDir d;
  std::string dir = d.path + "/etc";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  // The variable names the file, not the directory, and its trailing slash is dropped. The files
  // beside it take their directory from it.
  ScopedEnv env("VIDivovadConfig", (dir + "/myconfig/").c_str());
  vd::Config c;
  c.load("");
  EXPECT_EQ(dir, c.configDir);
  EXPECT_EQ(dir + "/myconfig", c.configFile);
  EXPECT_EQ(dir + "/accounts", c.accountsFile);
  EXPECT_EQ(dir + "/greeting", c.greetingFile);
  EXPECT_EQ(dir + "/waitForCD", c.waitForCDFile);
  EXPECT_EQ(dir + "/default_files", c.getActiveValue("defaultFilesDir"));
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  struct stat st;
  // Nothing in the test writes this file, so its existence shows that load() created it.
  EXPECT_EQ(0, stat((dir + "/myconfig").c_str(), &st));

  // An override names another file and keeps the directory.
  vd::Config o;
  o.load(d.path + "/other");
  EXPECT_EQ(dir, o.configDir);
  EXPECT_EQ(d.path + "/other", o.configFile);
  EXPECT_EQ(0, stat((d.path + "/other").c_str(), &st));
}

TEST(Load, FillsFieldsAndCaches) {
  TempDir d;
  ScopedEnv env("VIDivovadConfig", (d.path + "/config").c_str());
  vd::Config c;
  c.organization = "changed";
  c.maxCopies = 3;
  c.load("");
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  EXPECT_EQ(kBuiltInItems, c.itemCount());
  EXPECT_EQ("unknown", c.organization);
  EXPECT_EQ(10, c.maxCopies);
  EXPECT_EQ(1, c.logLevel.load());
  EXPECT_TRUE(c.supportForm.load());
  EXPECT_TRUE(c.getActiveBoolean("supportForm"));
  EXPECT_EQ(4000, c.maxMBytesInSpoolDir.load());
  EXPECT_EQ(800, c.maxMBytesPerSession.load());
  EXPECT_EQ(10, c.reservedMBytes.load());
  EXPECT_EQ("cdrecord", c.cdrecordVersion);
  EXPECT_EQ("mkisofs", c.mkisofsVersion);
  // Without a "zktserve" account the daemon falls back to id 0 and its name.
  if (getpwnam("zktserve") == nullptr) {
    EXPECT_EQ(0, c.uid);
    EXPECT_EQ(vd::userNameOf(0), c.userName);
  }
}

TEST(Load, ProblemsBecomeTheErrorReport) {
  TempDir d;
  ScopedEnv env("VIDivovadConfig", (d.path + "/missing/dir/config").c_str());
  vd::Config c;
  c.load("");
  EXPECT_EQ(100, c.errorLevel());
  EXPECT_EQ("Cannot create configFile " + d.path + "/missing/dir/config", c.errorMessage());
  EXPECT_EQ(kBuiltInItems, c.itemCount());
  EXPECT_EQ(12411, c.getActiveInt("portNo"));
}

}  // namespace
