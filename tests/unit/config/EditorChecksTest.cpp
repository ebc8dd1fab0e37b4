// The editor checks a value before it saves it, with the checks of the
// reload, and confirms what it saved; the plain settings of the file
// (waitForCD, maxCopies, ...) are saved by the same in-place rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

using namespace vd;

namespace {

using vdtest::readFile;

// Each test works on a real temporary directory, because the checks look at the disk: sox is
// runnable, notRunnable is not, and spool is a directory. No config file is made here and c loads
// none, so until a test posts or sets something its values are the built-in defaults.
class EditorChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a string literal; dir takes its copy afterwards.
    char tmpl[] = "/tmp/vd-editchkXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    c.configDir = dir;
    c.configFile = dir + "/config";
    c.addDefaultItems();
    std::ofstream(dir + "/password") << "ABCDEFGH";
    // The unnamed stream is closed at the end of the statement, so the file is complete on disk
    // before its mode is set.
    std::ofstream(dir + "/sox") << "#!/bin/sh\n";
    ::chmod((dir + "/sox").c_str(), 0755);
    std::ofstream(dir + "/notRunnable") << "text\n";
    ::chmod((dir + "/notRunnable").c_str(), 0644);
    ::mkdir((dir + "/spool").c_str(), 0755);
  }
  void TearDown() override {
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  // Puts the right password in front of the form, so the outcome depends on the fields alone. A
  // refusal comes back as the exception's message and an empty string means the save went through;
  // report is filled for callers that pass one.
  std::string post(const std::string& form, EditorSaveReport* report = nullptr) {
    try {
      handleEditorPost("password=ABCDEFGH\n" + form, c, report);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }
  // Reads the value the editor has taken over, which may differ from the one the program is
  // running with.
  std::string configured(const std::string& key) {
    return valueText(c.item(c.getItemIndex(key)).configuredValue);
  }

  Config c;
  std::string dir;
};

}  // namespace

TEST_F(EditorChecks, AValueThatFailsItsCheckIsRefusedAndTheFileStays) {
  const std::string file = "# lab settings\nsoxPath=/usr/bin/sox\nportNo=12411\nwaitForCD=10\n";
  struct Case {
    std::string form;
    std::string message;
  } cases[] = {
      {"soxPath=" + dir + "/sxo", "The tool sox (" + dir + "/sxo) does not exist"},
      {"soxPath=", "The tool sox () does not exist"},
      {"mpg123Path=" + dir + "/notRunnable",
       "The tool mpg123 (" + dir + "/notRunnable) cannot be run"},
      {"cdrecordInternalPath=" + dir, "The tool cdrecord (" + dir + ") cannot be run"},
      {"growisofsSimulationPath=" + dir + "/gone",
       "The tool growisofs (" + dir + "/gone) does not exist"},
      {"spoolDir=" + dir + "/nospool", "spoolDir " + dir + "/nospool does not exist"},
      {"httpDir=" + dir + "/sox", "httpDir " + dir + "/sox does not exist"},
      {"portNo=0", "portNo must be between 1 and 65535"},
      {"portNo=70000", "portNo must be between 1 and 65535"},
      {"historyLength=101", "historyLength must be between 0 and 100"},
      {"waitForCD=0", "waitForCD must be between 1 and 1440"},
      {"maxCopies=ten", "invalid integer <ten>"},
      {"statusPortNo=65536", "statusPortNo must be between 0 and 65535"},
      {"eMailOnError=-froot@localhost", "eMailOnError must be one mail address such as root@localhost"},
      {"eMailOnError=root", "eMailOnError must be one mail address such as root@localhost"},
      {"trustedProxies=127.0.0.1 proxy.lan", "trustedProxies: proxy.lan is no IP address"},
      // a good value beside a bad one saves neither
      {"historyLength=20\nsoxPath=" + dir + "/sxo", "The tool sox (" + dir + "/sxo) does not exist"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.form);
    std::ofstream(dir + "/config") << file;
    for (int i = 0; i < c.itemCount(); ++i) c.item(i).note.clear();
    EXPECT_EQ(post(cs.form), cs.message);
    EXPECT_EQ(readFile(dir + "/config"), file);
    EXPECT_EQ(configured("historyLength"), "10");
    EXPECT_EQ(configured("soxPath"), valueText(c.item(c.getItemIndex("soxPath")).defaultValue));
    EXPECT_EQ(c.errorLevel(), 0);
    // the answer page shows the refusal beside the save button
    EXPECT_NE(c.item(c.getItemIndex("password")).note.find(cs.message.substr(0, 12)),
              std::string::npos);
    for (int i = 0; i < c.itemCount(); ++i) c.item(i).resetEditorValue();
  }
}

TEST_F(EditorChecks, TrustedProxiesAreAListOfAddresses) {
  std::ofstream(dir + "/config") << "# lab settings\n";
  EXPECT_EQ(post("trustedProxies=127.0.0.1, ::1"), "");
  EXPECT_EQ(readFile(dir + "/config"), "# lab settings\ntrustedProxies=127.0.0.1, ::1\n");
}

TEST_F(EditorChecks, AGoodValueIsSavedInPlaceAndConfirmed) {
  std::ofstream(dir + "/config") << "# lab settings\nsoxPath=/old/sox\nejectOnDone=on\n";
  EditorSaveReport report;
  // portNo=12411 is posted as well, but it changes nothing: it gets neither a line in the file nor
  // an entry in the report.
  EXPECT_EQ(post("soxPath=" + dir + "/sox\nejectOnDone=off\nportNo=12411", &report), "");
  EXPECT_EQ(readFile(dir + "/config"),
            "# lab settings\nsoxPath=" + dir + "/sox\nejectOnDone=off\n");
  // The entries do not follow the form, which names soxPath first. Booleans are reported in the
  // spelling of the file, on and off.
  ASSERT_EQ(report.changed.size(), 2u);
  EXPECT_EQ(report.changed[0].name, "ejectOnDone");
  EXPECT_EQ(report.changed[0].before, "on");
  EXPECT_EQ(report.changed[0].after, "off");
  EXPECT_EQ(report.changed[1].name, "soxPath");
  EXPECT_EQ(report.changed[1].after, dir + "/sox");
  EXPECT_EQ(c.errorMessage(), "Reload config pending");
}

TEST_F(EditorChecks, AnUnchangedValueIsNotCheckedAgain) {
  // The file already names a missing tool: saving another field must not
  // be refused for it.
  std::ofstream(dir + "/config") << "soxPath=/nowhere/sox\n";
  // Stands in for loading the file: the configured value becomes the missing path, and the reset
  // brings the editor value in line with it, so the posted soxPath counts as unchanged.
  c.item(c.getItemIndex("soxPath")).setConfiguredText("/nowhere/sox");
  c.item(c.getItemIndex("soxPath")).resetEditorValue();
  EXPECT_EQ(post("soxPath=/nowhere/sox\nhistoryLength=20"), "");
  EXPECT_EQ(readFile(dir + "/config"), "soxPath=/nowhere/sox\nhistoryLength=20\n");
}

TEST_F(EditorChecks, PlainSettingsAreSavedByTheInPlaceRules) {
  // Each case gives the file before, the form and the file after. A line written with a blank,
  // waitForCD 30, is recognised and comes back with an equals sign. When a form names a key twice
  // the last one wins, so off followed by on saves on.
  struct Case {
    const char* name;
    const char* before;
    const char* form;
    const char* after;
  } cases[] = {
      {"line rewritten in place", "# x\nwaitForCD 30\nportNo=12411\n", "waitForCD=45",
       "# x\nwaitForCD=45\nportNo=12411\n"},
      {"commented line taken up", "#maxCopies=4\nportNo=12411\n", "maxCopies=4",
       "maxCopies=4\nportNo=12411\n"},
      {"appended when missing", "portNo=12411\n", "removeSessions=off\nremoveSessions=on",
       "portNo=12411\nremoveSessions=on\n"},
      {"default without a line adds none", "portNo=12411\n", "statusPortNo=0", "portNo=12411\n"},
      {"emptied address becomes a comment", "eMailOnError=root@localhost\n", "eMailOnError=",
       "#eMailOnError=\n"},
      {"text kept as written", "organization=unknown\n", "organization=Physics Dept.",
       "organization=Physics Dept.\n"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::ofstream(dir + "/config") << cs.before;
    // A failed post ends the whole test here, since comparing the file would then say nothing
    // about the in-place rules.
    ASSERT_EQ(post(cs.form), "");
    EXPECT_EQ(readFile(dir + "/config"), cs.after);
  }
  // The running value waits for the reload; the page shows the saved one.
  std::ofstream(dir + "/config") << "waitForCD=25\nremoveSessions=on\n";
  // Still 10, although a case above posted 45 and the file now says 25.
  EXPECT_EQ(c.waitForCD, 10);
  // The text comes from the file: 25 is read from its line, on is shown as true, and maxCopies,
  // which has no line now, falls back to its default of 10. The "?" turns an empty result into a
  // plain mismatch.
  EXPECT_EQ(plainSettingText(c, "waitForCD").value_or("?"), "25");
  EXPECT_EQ(plainSettingText(c, "removeSessions").value_or("?"), "true");
  EXPECT_EQ(plainSettingText(c, "maxCopies").value_or("?"), "10");
  // portNo is not one of the plain settings, so the result is empty and not the port number.
  EXPECT_FALSE(plainSettingText(c, "portNo"));
}

TEST_F(EditorChecks, TheConfirmationSaysWhenTheValuesTakeEffect) {
  EditorSaveReport report;
  // The entries are name, before and after. The password entry carries no values, and the page
  // prints a fixed text for it instead of an arrow between two values.
  report.changed = {{"historyLength", "10", "20"},
                    {"logoURL", "http://@SERVER@/a.png", "<x>"},
                    {"password", "", ""}};
  // With a count of 0 nothing holds the reload back, so the page says that the values are active
  // now.
  std::string now = saveReportHtml(report, 0, {});
  EXPECT_NE(now.find("<code>historyLength</code>: <code>10</code> &rarr; <code>20</code>"),
            std::string::npos);
  EXPECT_NE(now.find("<code>&lt;x&gt;</code>"), std::string::npos);
  // a placeholder inside a value is not filled in by the page server
  EXPECT_NE(now.find("<code>http://&#64;SERVER&#64;/a.png</code>"), std::string::npos);
  EXPECT_NE(now.find("<code>password</code>: <i18n>savedPassword</i18n>"), std::string::npos);
  EXPECT_NE(now.find("<i18n>savedActiveNow</i18n>"), std::string::npos);
  EXPECT_EQ(now.find("savedAtNextReload"), std::string::npos);

  // A count of 2 switches to the text for the next reload and lists who holds it. The names are
  // escaped like the values: @ becomes &#64; and <host> becomes &lt;host&gt;.
  std::string held = saveReportHtml(report, 2, {"anna@127.0.0.1", "bob@<host>"});
  EXPECT_EQ(held.find("savedActiveNow"), std::string::npos);
  EXPECT_NE(held.find("<i18n>savedAtNextReload</i18n> 2 <i18n>savedHeldBy</i18n>: "
                      "anna&#64;127.0.0.1, bob&#64;&lt;host&gt;"),
            std::string::npos);
  EXPECT_NE(saveReportHtml(EditorSaveReport{}, 0, {}).find("<i18n>savedNothing</i18n>"),
            std::string::npos);
}
