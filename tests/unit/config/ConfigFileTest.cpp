/*
 * Checks the configuration from single lines up to whole files: splitting and parsing, typed
 * settings, error reports, files made when missing, the text and HTML forms, and the password
 * file. The fixture gives each test a new directory and a Config with its default items, and
 * read() writes the files and then lets readConfigFiles() take them in. Results are checked
 * through the registry, through plain Config members and through the stored error. Since a Config
 * keeps values and errors between readings, tests that loop call addDefaultItems() and, where
 * needed, clearError() before the next one.
 */
#include "config/ConfigFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>

#include "FullDisk.h"
#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace {

using vdtest::errorOf;
using vdtest::readFile;

// --- line syntax ---

TEST(SplitConfigLine, Table) {
  // The first run of blanks and '=' separates key and value, so "key == = value with = and #
  // inside" splits after "key" and the later signs belong to the value. '#' starts a comment in
  // the first column only; after a tab it is taken as a key. A carriage return is not trimmed and
  // stays in the value.
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"portNo = 2000\n", "portNo", "2000"},
      {"portNo=2000\n", "portNo", "2000"},
      {"portNo 2000", "portNo", "2000"},
      {"  \tPORTNO \t=  2000  \t\n", "PORTNO", "2000"},
      {"key == = value with = and # inside  \n", "key", "value with = and # inside"},
      {"# comment = x\n", "", ""},
      {"#", "", ""},
      {"\t# not a comment\n", "#", "not a comment"},
      {"\n", "", ""},
      {"   \t  \n", "", ""},
      {"", "", ""},
      {"flag\n", "flag", ""},
      {"=value\n", "", "value"},
      {"portNo=2000\r\n", "portNo", "2000\r"},
      {"a\tb c\n", "a", "b c"},
  };
  for (const Case& c : cases) {
    // Starting from "old" shows that both outputs are overwritten, even for comments and empty
    // lines, so a caller never sees the previous line's key.
    std::string key = "old", value = "old";
    vd::splitConfigLine(c.line, key, value);
    EXPECT_EQ(c.key, key) << "<" << c.line << ">";
    EXPECT_EQ(c.value, value) << "<" << c.line << ">";
  }
}

TEST(ParseDecimalValue, Table) {
  // Empty text counts as 0 and not as an error. Leading blanks are accepted, but anything after
  // the digits is refused, a single blank included.
  EXPECT_EQ(0, vd::parseDecimalValue(""));
  EXPECT_EQ(12, vd::parseDecimalValue("12"));
  EXPECT_EQ(-3, vd::parseDecimalValue(" -3"));
  EXPECT_EQ(4, vd::parseDecimalValue("+4"));
  EXPECT_EQ(70000, vd::parseDecimalValue("70000"));
  for (const char* bad : {"12ab", "abc", "1 ", "1.5"})
    EXPECT_EQ("invalid integer value", errorOf([&] { vd::parseDecimalValue(bad); })) << bad;
}

// --- reading files ---

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cfgfileXXXXXX";
    dir = mkdtemp(tmpl);
    c.configDir = dir;
    c.configFile = dir + "/config";
    c.greetingFile = dir + "/greeting";
    c.waitForCDFile = dir + "/waitForCD";
    // The test's own user and group, so that files created with this ownership can be made without
    // root.
    c.uid = getuid();
    c.gid = getgid();
    // The registry must be filled before a file is read, since a key without an item is reported
    // as unknown. Calling it again puts the settings back to their defaults.
    c.addDefaultItems();
  }
  void TearDown() override {
    // An ASSERT, so a directory that cannot be removed fails the test and does not pile up
    // unnoticed.
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
  }
  // Reads the given main file (and root file when not null).
  void read(const std::string& main, const char* root = nullptr) {
    // Replaces the main file on each call. A root file written by an earlier call stays in place
    // and is read again when root is null.
    write("config", main);
    if (root) write("config-root", root);
    c.readConfigFiles();
  }
  // Ends with an open quote: the caller adds the offending "key=value", the closing quote and the
  // message.
  std::string errorPrefix(int line) {
    return "Error in " + dir + "/config: line " + std::to_string(line) + ": \"";
  }

  std::string dir;
  vd::Config c;
};

TEST_F(ConfigFileTest, SeparatorsAndCaseMakeTheSameSetting) {
  for (const char* line :
       {"portNo = 2000\n", "portNo=2000\n", "portNo 2000\n", "  PORTNO   2000  \n"}) {
    // Sets portNo back to its default, so that a form that is not understood cannot pass on the
    // value left by the previous one.
    c.addDefaultItems();
    read(line);
    EXPECT_EQ(2000, c.getActiveInt("portNo")) << line;
    EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  }
}

TEST_F(ConfigFileTest, ValuesAreTypedAndActivated) {
  read("# comment\n\nverify off\nlogDir=/srv/log/\ndebug = Process Server\nlogLevel=4\n"
       "maxMBytesPerSession 123\nsupportForm=off\n");
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  EXPECT_FALSE(c.getActiveBoolean("verify"));
  EXPECT_EQ("/srv/log/", c.getActiveValue("logDir"));
  EXPECT_EQ(3, c.item(c.getItemIndex("verify")).line);
  EXPECT_EQ(4, c.logLevel.load());
  EXPECT_EQ("Process Server", c.debugText());
  EXPECT_EQ(123, c.maxMBytesPerSession.load());
  EXPECT_FALSE(c.supportForm.load());
  // Editor values follow at the next reading of the main file.
  EXPECT_EQ(vd::Value(true), c.item(c.getItemIndex("verify")).editorValue);
}

TEST_F(ConfigFileTest, SecondLineOfAKeyIsReported) {
  // Keys are compared without regard to case, so PortNo repeats portNo. The first value wins, and
  // the report shows the key as typed in the second line.
  read("portNo 2000\nPortNo=3000\n");
  EXPECT_EQ(2000, c.getActiveInt("portNo"));
  EXPECT_EQ(100, c.errorLevel());
  EXPECT_EQ(errorPrefix(2) + "PortNo=3000\": PortNo already set in line 1", c.errorMessage());
}

TEST_F(ConfigFileTest, OnlyTheFirstBadLineIsReported) {
  read("nonsense=1\nverify=maybe\nportNo=2000\n");
  EXPECT_EQ(errorPrefix(1) + "nonsense=1\": unknown symbol", c.errorMessage());
  EXPECT_TRUE(c.getActiveBoolean("verify"));
  EXPECT_EQ(2000, c.getActiveInt("portNo"));
}

TEST_F(ConfigFileTest, ReportAppendsToALowerLevelNotice) {
  // Level 95 is below the 100 of a line error, so the report takes the higher level but keeps the
  // earlier notice in front, with nothing inserted between the two texts.
  c.setError(95, "Reload config pending", "Close all connections to VIDivovad!");
  read("verify=maybe\n");
  EXPECT_EQ(100, c.errorLevel());
  EXPECT_EQ("Reload config pending" + errorPrefix(1) + "verify=maybe\": invalid boolean",
            c.errorMessage());
}

TEST_F(ConfigFileTest, LineErrors) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"\t# indented comment", "unknown symbol"},
      {"portNo 12a", "invalid integer <12a>"},
      {"portNo 2000\r", "invalid integer <2000\r>"},
      {"verify yes", "invalid boolean"},
      {"statusPortNo 80x", "invalid integer value"},
      {"maxCopies 1.5", "invalid integer value"},
      {"waitForCD 99999999999", "invalid integer value"},
      {"imageFile /tmp/x", "now internal, remove line"},
      {"maxStoreMBs 100", ": use maxMBytesInSpoolDir (see VIDivovad/config.eg)"},
      {"laser perhaps", "invalid boolean"},
      {"device.Model-1.CD fast", "invalid integer <fast>"},
  };
  for (const Case& k : cases) {
    // Needed in each round because only the first bad line is reported; an error left from the
    // previous row would hide the new one.
    c.clearError();
    c.addDefaultItems();
    read(std::string(k.line) + "\n");
    std::string key, value;
    // The report shows the line as split and not as typed, so the expected text is built with the
    // same function: "verify yes" is reported as "verify=yes".
    vd::splitConfigLine(k.line, key, value);
    EXPECT_EQ(errorPrefix(1) + key + "=" + value + "\": " + k.message, c.errorMessage())
        << k.line;
  }
}

TEST_F(ConfigFileTest, PasswordValuesStayOutOfTheReport) {
  // The second line provokes a report that would quote its value. It must show asterisks of a
  // fixed form there, and neither of the two values.
  read("password=secret1\npassword=secret2\n");
  EXPECT_EQ(std::string::npos, c.errorMessage().find("secret"));
  EXPECT_EQ(errorPrefix(2) + "password=********\": password already set in line 1",
            c.errorMessage());
}

TEST_F(ConfigFileTest, SpecialKeys) {
  read("maxSpeed 48\nmaxVerifySpeed=8\nmaxOpenSessions AUTO\nstatusPortNo 70000\n"
       "eMailOnError admin@example.org\nimageOnTheFly off\nlaser off\nremoveSessions on\n"
       "maxCopies 4\nwaitForCD 30\norganization Physics Dept.\nCDwriters 0,0,0\nCDROM x\n"
       "homeDir /srv/home\n");
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  // maxSpeed 48 comes first in the file and maxVerifySpeed=8 after it; both keys act on this one
  // field.
  EXPECT_EQ(8, c.maxSpeed);
  EXPECT_EQ(3, c.getActiveInt("maxOpenSessions"));
  // The port is cut to 16 bits and no error is raised: 70000 - 65536 leaves 4464.
  EXPECT_EQ(70000 & 0xffff, c.statusPortNo);
  EXPECT_EQ("admin@example.org", c.eMailOnError.value_or(""));
  EXPECT_FALSE(c.imageOnTheFly);
  EXPECT_FALSE(c.laser);
  EXPECT_TRUE(c.removeSessions);
  EXPECT_EQ(4, c.maxCopies);
  EXPECT_EQ(30, c.waitForCD);
  EXPECT_EQ("Physics Dept.", c.organization);
  // homeDir takes effect in the environment of the process, so the changed HOME outlives this
  // test.
  EXPECT_STREQ("/srv/home", getenv("HOME"));
}

TEST_F(ConfigFileTest, DeviceLinesAddSpeedItems) {
  // No such item exists beforehand: a key that starts with "device." creates its own item, where
  // other unknown keys are errors.
  read("device.ACMEWriter-1.CD-R 4\n");
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  EXPECT_EQ(90, c.itemCount());  // the built-in settings and the device item
  EXPECT_EQ(4, c.getActiveInt("device.ACMEWriter-1.CD-R"));
  // At the next reading the item exists and is set like any other key.
  read("device.ACMEWriter-1.CD-R 8\n");
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  EXPECT_EQ(8, c.getActiveInt("device.ACMEWriter-1.CD-R"));
  // "device." is case-sensitive.
  read("Device.Other-1.CD 8\n");
  EXPECT_EQ(errorPrefix(1) + "Device.Other-1.CD=8\": unknown symbol", c.errorMessage());
}

TEST_F(ConfigFileTest, LogLinesRaiseTheLevel) {
  // A switch set to on lifts logLevel to its own level: 3 for requests, 4 for verbose and 5 for
  // subprocesses. Set to off it changes nothing, and an explicit logLevel later in the file has
  // the last word.
  struct Case {
    const char* text;
    int level;
  } cases[] = {
      {"logRequests on\n", 3},
      {"logVerbose on\n", 4},
      {"logSubProcess on\n", 5},
      {"logRequests off\n", 1},
      {"logRequests on\nlogLevel 2\n", 2},
  };
  for (const Case& k : cases) {
    c.addDefaultItems();
    read(k.text);
    EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
    EXPECT_EQ(k.level, c.getActiveInt("logLevel")) << k.text;
  }
  // They compare against the level in use before this reading.
  c.addDefaultItems();
  // logRequests asks for level 3, but 4 is already in use, so the item is not raised and stays at
  // its default of 1.
  c.logLevel = 4;
  read("logRequests on\n");
  EXPECT_EQ(1, c.getActiveInt("logLevel"));
}

TEST_F(ConfigFileTest, UserAndGroupOnlyInTheRootFile) {
  // A value that no lookup of root would give, so that it shows whether the user line was acted
  // on. In the main file the user and group lines are passed over without an error.
  c.uid = 4242;
  c.userName = "before";
  read("user root\ngroup root\n");
  EXPECT_EQ(4242, c.uid);
  EXPECT_EQ("before", c.userName);
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();

  c.addDefaultItems();
  // The same two lines now stand in the root file, where the names are looked up and fill both the
  // numeric ids and the names.
  read("portNo 2000\n", "user root\ngroup root\n");
  EXPECT_EQ(0, c.uid);
  EXPECT_EQ("root", c.userName);
  EXPECT_EQ(0, c.gid);
  EXPECT_EQ("root", c.groupName);
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
}

TEST_F(ConfigFileTest, RootFileErrorsAndRepeatedKeys) {
  read("portNo 2000\n", "user no-such-user-x\n");
  EXPECT_EQ("Error in " + dir + "/config-root: line 1: \"user=no-such-user-x\": Unknown user: " +
                "no-such-user-x",
            c.errorMessage());
  c.clearError();
  c.addDefaultItems();
  read("portNo 2000\n", "\nportNo 3000\n");
  EXPECT_EQ("Error in " + dir + "/config-root: line 2: \"portNo=3000\": portNo already set in line 1",
            c.errorMessage());
  EXPECT_EQ(2000, c.getActiveInt("portNo"));
}

TEST_F(ConfigFileTest, LongLinesAreReadInPieces) {
  // "cdrecordArgs " takes 13 characters, so the first piece of 1023 holds 1010 of the 1500
  // letters. The other 490 come back as a line of their own.
  std::string longValue(1500, 'a');
  read("cdrecordArgs " + longValue + "\nportNo 2000\n");
  // The first 1023 characters are one line, the rest a second one (an
  // unknown key) and "portNo" is line 3.
  EXPECT_EQ(errorPrefix(2) + std::string(1500 - 1023 + 13, 'a') + "=\": unknown symbol",
            c.errorMessage());
  EXPECT_EQ(std::string(1023 - 13, 'a'), c.getActiveValue("cdrecordArgs"));
  EXPECT_EQ(3, c.item(c.getItemIndex("portNo")).line);
}

TEST_F(ConfigFileTest, MainFileThatCannotBeOpenedThrows) {
  // The directory does not exist, so the file counts as missing and the failure comes from trying
  // to create it. Reading a missing file directly gives the "Cannot open" message, provided the
  // second argument says the file is required.
  c.configFile = dir + "/nodir/config";
  EXPECT_EQ("Cannot create configFile " + dir + "/nodir/config",
            errorOf([&] { c.readConfigFiles(); }));
  EXPECT_EQ("Cannot open the config file " + dir + "/absent",
            errorOf([&] { c.readConfigFile(dir + "/absent", true); }));
  c.readConfigFile(dir + "/absent-root", false);  // a missing root file is normal
  EXPECT_EQ(0, c.errorLevel());
}

TEST_F(ConfigFileTest, ValuesRemovedFromTheFileStay) {
  read("portNo 2000\n");
  // This replaces the file, so portNo is no longer in it. The value 2000 remains both active and
  // in the editor, and line -1 marks that the file does not set it.
  read("verify off\n");
  EXPECT_EQ(2000, c.getActiveInt("portNo"));
  EXPECT_EQ(-1, c.item(c.getItemIndex("portNo")).line);
  EXPECT_EQ(vd::Value(2000), c.item(c.getItemIndex("portNo")).editorValue);
}

// --- files written when missing ---

TEST_F(ConfigFileTest, MissingFilesAreCreated) {
  // Called without read(), so the directory is empty and the main, greeting and waitForCD files
  // must all be written first; the new configuration is then read without an error.
  c.readConfigFiles();
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();

  std::string config = readFile(dir + "/config");
  // A find result of 0 means that the file begins with this text, so the header and the first
  // section are checked together with their position.
  EXPECT_EQ(0u, config.find("# Configuration of VIDivovad\n# See config.html for details\n\n"
                            "\n# 1. Features\n\naudioCDSupport=on\ncdrdao=off\n"));
  EXPECT_NE(std::string::npos, config.find("\n# 2. Server\n\ngroup=" + c.groupName + "\nuser=" +
                                           c.userName + "\nportNo=12411\nstatusPortNo=0\n"));
  // An address that is not set is written as a commented-out line, which shows the key without
  // setting it.
  EXPECT_NE(std::string::npos, config.find("\n#eMailOnError="));
  EXPECT_NE(std::string::npos,
            config.find("cdrecordPath=" + c.getActiveValue("cdrecordInternalPath") + "\n"));
  EXPECT_NE(std::string::npos, config.find("\nmaxSpeed=8\n"));

  EXPECT_EQ("Welcome to VIDivovad.\n\nThis is the contents of " + dir + "/greeting.\n",
            readFile(dir + "/greeting"));
  EXPECT_EQ("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
            "This is the contents of " + dir + "/waitForCD.\n",
            readFile(dir + "/waitForCD"));
  struct stat st;
  ASSERT_EQ(0, stat((dir + "/config").c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(c.uid, static_cast<int>(st.st_uid));

  // Existing files are left alone.
  write("greeting", "Hello\n");
  // The second reading finds the greeting in place and must not write the default text over it.
  c.readConfigFiles();
  EXPECT_EQ("Hello\n", readFile(dir + "/greeting"));
}

TEST_F(ConfigFileTest, NewConfigFileReadsBackCleanly) {
  // These values are set before any file exists, so they go into the new configuration file and
  // are read back from it within the same call.
  c.imageOnTheFly = false;
  c.eMailOnError = "ops@example.org";
  c.organization = "Lab";
  c.readConfigFiles();
  EXPECT_EQ(0, c.errorLevel()) << c.errorMessage();
  EXPECT_FALSE(c.imageOnTheFly);
  EXPECT_EQ("Lab", c.organization);
  // With an address set the line is written without the leading '#', in contrast to the
  // commented-out form of an unset one.
  EXPECT_NE(std::string::npos, readFile(dir + "/config").find("\neMailOnError=ops@example.org\n"));
}

TEST_F(ConfigFileTest, HtmlFormLeavesOutUserAndGroup) {
  std::string html = c.configText(vd::ConfigTextForm::Html);
  // The HTML form puts blanks around '=' and ends a setting with a break tag, where the file form
  // writes "audioCDSupport=on".
  EXPECT_EQ(0u, html.find("<h2># 1. Features</h2>\naudioCDSupport = on<br>\n"));
  EXPECT_NE(std::string::npos,
            html.find("<h2># 2. Server</h2>\nportNo = 12411<br>\nstatusPortNo = 0<br>\n"));
  EXPECT_EQ(std::string::npos, html.find("user = "));
  EXPECT_EQ(std::string::npos, html.find("group = "));

  // Without DVD support the DVD tools are left out.
  vd::ConfigItem& dvd = c.item(c.getItemIndex("DVDSupport"));
  dvd.setConfiguredText("off");
  dvd.activate();
  html = c.configText(vd::ConfigTextForm::Html);
  EXPECT_EQ(std::string::npos, html.find("growisofsPath"));
  EXPECT_NE(std::string::npos, html.find("mkisofsPath = "));
}

// The summary page is read-only: it renders while other threads read the
// registry (a reader holding the shared lock must not hold it up), and a
// render that fails leaves nothing behind that changes the next one.
TEST_F(ConfigFileTest, SummaryRendersBesideReaders) {
  // "locked" tells the test that the reader really holds the lock, and "release" lets it go.
  // Without the first, the page could be rendered before the lock is taken and the test would
  // prove nothing.
  std::promise<void> locked, release;
  std::thread reader([&] {
    std::shared_lock<std::shared_mutex> lock(c.registryLock());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // launch::async forces a separate thread; a deferred task would not start until get() and could
  // never be ready within the wait.
  auto page = std::async(std::launch::async, [&] { return vd::configSummaryPage(c); });
  const bool finished = page.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // The reader is released and joined before anything is checked. If the page is waiting for the
  // lock, this lets it finish, so that get() below returns and the test fails with a message
  // instead of hanging.
  release.set_value();
  reader.join();
  EXPECT_TRUE(finished) << "the summary waited for a reader of the registry";
  EXPECT_NE(std::string::npos,
            page.get().find("<h2># 1. Features</h2>\naudioCDSupport = on<br>\n"));
}

TEST_F(ConfigFileTest, FailedRenderLeavesNoFormBehind) {
  struct Case {
    vd::ConfigTextForm failing, next;
    const char* start;
  } cases[] = {
      {vd::ConfigTextForm::Html, vd::ConfigTextForm::File,
       "\n# 1. Features\n\naudioCDSupport=on\n"},
      {vd::ConfigTextForm::File, vd::ConfigTextForm::Html,
       "<h2># 1. Features</h2>\naudioCDSupport = on<br>\n"},
  };
  for (const Case& k : cases) {
    vd::Config empty;  // no registry: rendering stops at its first key
    // The failure comes at the first key, after the form has been chosen, which is the moment at
    // which a remembered form could be left behind.
    EXPECT_EQ("audioCDSupport does not exist",
              errorOf([&] { (void)empty.configText(k.failing); }));
    empty.addDefaultItems();
    // The same object is rendered in the other form. Text that starts with the right heading shows
    // that the failed call's form was not carried over.
    EXPECT_EQ(0u, empty.configText(k.next).find(k.start)) << empty.configText(k.next);
  }
  vd::Config empty;
  // The same check through the summary page, whose HTML form must not leak tags into the file text
  // that follows.
  EXPECT_EQ("audioCDSupport does not exist", errorOf([&] { vd::configSummaryPage(empty); }));
  empty.addDefaultItems();
  std::string text = empty.configText(vd::ConfigTextForm::File);
  EXPECT_EQ(std::string::npos, text.find("<")) << text;
}

// --- the editor password ---

TEST_F(ConfigFileTest, PasswordFile) {
  // There is no password file yet, so a built-in word is returned and no error is raised.
  EXPECT_EQ("pickanew", c.readPassword());
  write("password", "old\n");
  // Opens the mode up on purpose: the 0600 expected below then shows that writePassword() narrows
  // the mode of an existing file too.
  ASSERT_EQ(0, chmod((dir + "/password").c_str(), 0644));
  c.writePassword("NEWPASS1");
  EXPECT_EQ("NEWPASS1", readFile(dir + "/password"));
  struct stat st;
  ASSERT_EQ(0, stat((dir + "/password").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("NEWPASS1", c.readPassword());
  // Reading ends at the tab and so takes neither the rest of the line nor the second one; a blank
  // inside the password is kept.
  write("password", "abc def\tx\nmore");
  EXPECT_EQ("abc def", c.readPassword());

  c.configDir = dir + "/nodir";
  EXPECT_EQ("Cannot write password to " + dir + "/nodir/password",
            errorOf([&] { c.writePassword("X"); }));
}

// --- the files on a full disk, in unreadable places, and behind links ---

vd::Exception caught(const std::function<void()>& f) {
  // Hands back the exception itself, so that both message() and help() can be checked. If f throws
  // nothing, the marker text makes the comparison of messages fail.
  try {
    f();
  } catch (const vd::Exception& e) {
    return e;
  }
  return vd::Exception("<no exception>");
}

TEST_F(ConfigFileTest, AFullDiskLeavesNoCutFile) {
  write("password", "OLDPASS1");
  auto disk = std::make_shared<vdtest::FullDisk>(40);
  // From here on the file writing of this Config goes through the replaced environment, so the
  // full disk is simulated and the real one is untouched.
  c.fileEnv = disk;
  const std::string reason = ": No space left on device";
  struct Case {
    const char* file;
    std::function<void()> act;
    std::string message;
    const char* before;  // null: nothing there before
  } cases[] = {
      {"config", [&] { c.createConfigFile(); }, "Cannot create configFile " + dir + "/config",
       nullptr},
      {"greeting", [&] { c.createGreetingFile(); }, "Cannot create " + dir + "/greeting", nullptr},
      {"waitForCD", [&] { c.createWaitForCDFile(); }, "Cannot create " + dir + "/waitForCD",
       nullptr},
      {"password", [&] { c.writePassword(std::string(100, 'N')); },
       "Cannot write password to " + dir + "/password", "OLDPASS1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    vd::Exception e = caught(k.act);
    EXPECT_EQ(k.message, e.message());
    // The path and the system's reason go into the report's help.
    EXPECT_EQ(dir + "/" + k.file + reason, e.help());
    struct stat st;
    // An existing file must keep its old content whole, which the password row checks. Where
    // nothing was there before, nothing may remain after the failure.
    if (k.before)
      EXPECT_EQ(k.before, readFile(dir + "/" + k.file));
    else
      EXPECT_NE(0, stat((dir + "/" + k.file).c_str(), &st)) << "a cut file was left";
  }
}

TEST_F(ConfigFileTest, AFileThatCannotBeExaminedIsReadWithItsReason) {
  // The configuration directory cannot be searched (here: it is a file),
  // so whether "config" exists cannot be told: it is not made again, and
  // the failure to open it names the system's reason.
  write("plain", "x");
  // A path below a regular file fails with "Not a directory", which does not show that the file is
  // missing. This differs from the absent directory in MainFileThatCannotBeOpenedThrows, where
  // creation is tried.
  c.configFile = dir + "/plain/config";
  c.greetingFile = dir + "/plain/greeting";
  c.waitForCDFile = dir + "/plain/waitForCD";
  vd::Exception e = caught([&] { c.readConfigFiles(); });
  EXPECT_EQ("Cannot open the config file " + dir + "/plain/config", e.message());
  EXPECT_EQ(dir + "/plain/config: Not a directory", e.help());

  // At start-up the report keeps the reason as its help.
  setenv("VIDivovadConfig", (dir + "/plain/config").c_str(), 1);
  vd::Config d;
  // load() does not throw here as readConfigFiles() does; it keeps the message and the help in the
  // Config for later display.
  d.load("");
  // Unset at once, because the variable belongs to the whole process and would lead a later load()
  // to this path.
  unsetenv("VIDivovadConfig");
  EXPECT_EQ("Cannot open the config file " + dir + "/plain/config", d.errorMessage());
  EXPECT_EQ(dir + "/plain/config: Not a directory", d.errorHelp());
}

TEST_F(ConfigFileTest, RootRefusesLinksPlantedInTheDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the links are refused only while root";
  // Links the daemon's user could plant in its own directory, pointing to
  // places only root may write.
  ASSERT_EQ(0, mkdir((dir + "/rootonly").c_str(), 0700));
  write("rootonly/victim", "root's own\n");
  // The target does not exist, so a creation that followed the link would make a new file inside
  // the root-only folder. The password link below points to an existing file, which would be
  // overwritten instead.
  ASSERT_EQ(0, symlink((dir + "/rootonly/new-config").c_str(), (dir + "/config").c_str()));
  ASSERT_EQ(0, symlink((dir + "/rootonly/victim").c_str(), (dir + "/password").c_str()));
  // Another owner than root, as when the process starts as root and makes files for the daemon's
  // user.
  c.uid = 65534;
  c.gid = 65534;

  vd::Exception e = caught([&] { c.createConfigFile(); });
  EXPECT_EQ("Cannot create configFile " + dir + "/config", e.message());
  EXPECT_EQ(dir + "/config: is a symbolic link", e.help());
  e = caught([&] { c.writePassword("PLANTED1"); });
  EXPECT_EQ("Cannot write password to " + dir + "/password", e.message());
  EXPECT_EQ(dir + "/password: is a symbolic link", e.help());

  struct stat st;
  // Looks at the target and not at the link: it must still be missing, which shows that nothing
  // was written through the link before the refusal.
  EXPECT_NE(0, stat((dir + "/rootonly/new-config").c_str(), &st));
  ASSERT_EQ(0, stat((dir + "/rootonly/victim").c_str(), &st));
  // The owner is checked along with the content, since handing the file to user 65534 through the
  // link would be damage even with its text unchanged.
  EXPECT_EQ(0u, st.st_uid);
  EXPECT_EQ("root's own\n", readFile(dir + "/rootonly/victim"));
}

TEST(LoadPassword, FirstStartMakesAPassword) {
  char tmpl[] = "/tmp/cfgpwXXXXXX";
  std::string dir = mkdtemp(tmpl);
  setenv("VIDivovadConfig", (dir + "/config").c_str(), 1);
  vd::Config d;
  // The directory is empty at this point, so load() has to make the configuration files as well as
  // the password.
  d.load("");
  unsetenv("VIDivovadConfig");
  std::string password = readFile(dir + "/password");
  // Stops the test here if the length is wrong. Exactly eight characters also means that no line
  // end follows the password in the file.
  ASSERT_EQ(8u, password.size());
  for (char ch : password) EXPECT_TRUE(ch >= 'A' && ch <= 'Z');
  struct stat st;
  ASSERT_EQ(0, stat((dir + "/password").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // A second start keeps it.
  vd::Config e;
  setenv("VIDivovadConfig", (dir + "/config").c_str(), 1);
  // A new Config on the same directory stands for the second start, so the password can only come
  // from the file and must not be made again.
  e.load("");
  unsetenv("VIDivovadConfig");
  EXPECT_EQ(password, readFile(dir + "/password"));
  ASSERT_TRUE(vdtest::removeTree(dir));
}

}  // namespace
