// The configuration editor: the in-place save of the configuration file,
// the speed selects, and the posted forms with their password rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "FullDisk.h"
#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "TestSupport.h"

using namespace vd;

namespace {

using vdtest::readFile;

// Unlike a fixture with ready files, this one leaves the directory empty: each test writes the
// password and config files it needs, since a missing or empty password file is itself a case.
// Tests of the text rules call rewriteConfigText directly and need no file at all.
class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/h8editXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    c.configDir = dir;
    c.configFile = dir + "/config";
    resetRegistry();
  }
  // Every key at its built-in default.
  void resetRegistry() {
    c.addDefaultItems();
    for (int i = 0; i < c.itemCount(); ++i) {
      ConfigItem& it = c.item(i);
      // Setting all three values to the default leaves no difference that could pass for an edit,
      // so a case sees just the values it configures itself.
      it.configuredValue = it.editorValue = it.activeValue = it.defaultValue;
    }
  }
  void TearDown() override {
    ASSERT_TRUE(vdtest::removeTree(dir));
  }
  // Sets a value as a finished edit would, but leaves activeValue and defaultValue alone. The
  // distance from the default is what decides whether a missing line is added.
  void configure(const std::string& key, Value v) {
    ConfigItem& it = c.item(c.getItemIndex(key));
    it.configuredValue = it.editorValue = v;
  }
  // Speed items are not among the built-in ones. The detected speed becomes the item's default, so
  // a lower choice made later counts as a departure from it.
  void addDeviceItem(const std::string& name, int detected) {
    c.addItem(std::make_unique<ConfigItem>(name, Value(detected)));
  }
  // Passes the form on as it stands, so the test has to supply the password line itself. An empty
  // result means success; otherwise it is the message of the refusal.
  std::string post(const std::string& form) {
    try {
      handleEditorPost(form, c);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  Config c;
  std::string dir;
};

}  // namespace

TEST_F(EditorTest, RewritesLinesInPlace) {
  // Each case lists the values to set, the text before and the text after. A rewritten line takes
  // the form key=value without blanks, and comments and empty lines keep their place. Keys are
  // matched whole, so verify does not touch verifyPath, and without regard to case, so PORTNO
  // comes back as portNo.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Value>> values;
    const char* before;
    const char* after;
  } cases[] = {
      {"unticked box", {{"ejectOnDone", false}},
       "# my file\nejectOnDone = on\n\nportNo=12411\n",
       "# my file\nejectOnDone=off\n\nportNo=12411\n"},
      {"no newline at the end", {{"ejectOnDone", false}}, "ejectOnDone on", "ejectOnDone=off\n"},
      {"new key appended", {{"historyLength", 20}}, "# x\n", "# x\nhistoryLength=20\n"},
      {"commented key taken in", {{"historyLength", 20}},
       "# x\n#historyLength=5\nverify=on\n", "# x\nhistoryLength=20\nverify=on\n"},
      {"default value adds nothing", {{"historyLength", 10}}, "# x\n", "# x\n"},
      {"longer key with the same start",
       {{"verify", false}, {"verifyPath", std::string("/opt/ZODuvirud")}},
       "verifyPath=/usr/bin/ZODuvirud\nverify=on\n",
       "verifyPath=/opt/ZODuvirud\nverify=off\n"},
      {"key in capitals", {{"portNo", 2000}}, "PORTNO  = 12411\n", "portNo=2000\n"},
      {"commented longer key is not the key", {{"verify", false}},
       "#verifyPath=x\n", "#verifyPath=x\nverify=off\n"},
      {"gracetime and password are never written",
       {{"gracetime", 2}, {"password", std::string("secret")}},
       "gracetime=9\n", "gracetime=9\n"},
      {"value with blanks and equals", {{"cdrecordArgs", std::string("-v a=b")}},
       "cdrecordArgs\t-x\n", "cdrecordArgs=-v a=b\n"},
  };
  for (const auto& cs : cases) {
    // The registry is shared by the cases, so values set for the one before must be undone first.
    resetRegistry();
    for (const auto& [key, value] : cs.values) configure(key, value);
    // Works from text to text: the result depends on the text passed in and the values in c, and
    // no file is needed.
    EXPECT_EQ(rewriteConfigText(cs.before, c), cs.after) << cs.name;
  }
}

TEST_F(EditorTest, SpeedLinesMoveToTheEndAndZeroChoicesStay) {
  addDeviceItem("device.TheDrive-1.CD", 40);
  addDeviceItem("device.TheDrive-1.CD-R", 16);
  addDeviceItem("device.TheDrive-1.CD-RW", 8);
  // the administrator switches CD-RW off and lowers CD-R
  configure("device.TheDrive-1.CD-RW", 0);
  // The three values are set in a different order from the one in which the items were added, to
  // show that the written order follows the items.
  configure("device.TheDrive-1.CD-R", 4);
  configure("device.TheDrive-1.CD", 0);
  // The old CD=40 line leaves its place at the top and returns at the end with its new value. CD
  // and CD-RW are written as 0 because that differs from the detected 40 and 8.
  std::string text = rewriteConfigText("device.TheDrive-1.CD=40\n# speeds\nverify=on\n", c);
  EXPECT_EQ(text,
            "# speeds\nverify=on\ndevice.TheDrive-1.CD=0\ndevice.TheDrive-1.CD-R=4\n"
            "device.TheDrive-1.CD-RW=0\n");

  // After a restart the lines made the items (defaults equal to the file);
  // a second save must keep the zero for a medium the drive can write, or
  // detection would switch it on again at the next start.
  Config restarted;
  restarted.addDefaultItems();
  for (int i = 0; i < restarted.itemCount(); ++i) {
    ConfigItem& it = restarted.item(i);
    it.configuredValue = it.editorValue = it.activeValue = it.defaultValue;
  }
  // Here the default is the value from the file, so CD is 0 with a default of 0. The rule that a
  // default adds no line must not apply to these items, or the zero would be lost.
  restarted.addItem(std::make_unique<ConfigItem>("device.TheDrive-1.CD", Value(0)));
  restarted.addItem(std::make_unique<ConfigItem>("device.TheDrive-1.CD-R", Value(4)));
  restarted.addItem(std::make_unique<ConfigItem>("device.TheDrive-1.CD-RW", Value(0)));
  // Saving again without a change has to give the same text, byte for byte.
  EXPECT_EQ(rewriteConfigText(text, restarted), text);
}

TEST_F(EditorTest, SpeedSelect) {
  // One item with a speed from the list and one at 0 cover both outcomes: an option marked as
  // selected, and none.
  addDeviceItem("device.D-1.DVD+RW", 4);
  addDeviceItem("device.D-1.CD-R", 0);
  WriterEntry w;
  w.keyPrefix = "device.D-1";
  // The name of the select is the writer's prefix, a dot and the medium, which is also the key of
  // the item, so the posted field leads straight back to it. The first option, shown as a dash,
  // posts 0.
  EXPECT_EQ(speedSelect(c, w, "DVD+RW"),
            "<select name=\"device.D-1.DVD+RW\" size=\"1\"><option value=\"0\">-</option>"
            "<option value=\"1\">1x</option><option value=\"2\">2x</option>"
            "<option selected value=\"4\">4x</option><option value=\"6\">6x</option>"
            "<option value=\"8\">8x</option></select>\n");
  std::string cd = speedSelect(c, w, "CD-R");
  // At speed 0 nothing is marked, not even the dash.
  EXPECT_EQ(cd.find(" selected"), std::string::npos);
  std::string offered;
  // Matches only options whose text is a number followed by x, so the dash is left out of the list
  // collected below.
  std::regex option("value=\"([0-9]+)\">([0-9]+)x</option>");
  // The iterator refers to cd and option without copying them, so both have to be named variables
  // that outlive the loop.
  for (std::sregex_iterator it(cd.begin(), cd.end(), option), end; it != end; ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]);
    offered += (*it)[1].str() + " ";
  }
  EXPECT_EQ(offered, "1 2 4 6 8 10 12 14 16 20 24 28 32 36 40 44 48 52 56 60 64 ");
  std::string dvd = speedSelect(c, w, "DVD");  // no such item: nothing selected
  // The DVD list has 32 but not 36, which shows that it is not the CD list, where 36 follows 32.
  EXPECT_NE(dvd.find("value=\"32\">32x"), std::string::npos);
  EXPECT_EQ(dvd.find("value=\"36\""), std::string::npos);
  EXPECT_EQ(dvd.find(" selected"), std::string::npos);
}

TEST_F(EditorTest, WriterSpeedRows) {
  // The writer is filled in by hand and has no speed items in c; its selects must still appear.
  c.writerCount = 1;
  c.writers[0].keyPrefix = "device.D-1";
  c.writers[0].description = "Vendor Drive";
  std::string rows = writerSpeedRows(c);
  EXPECT_EQ(rows.substr(0, 4), "<tr>");
  // Rows are numbered from 1, so writers[0] is shown as 1.
  EXPECT_NE(rows.find(">1</td><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">Vendor Drive"),
            std::string::npos);
  size_t selects = 0;
  // Moving one character on after each hit keeps find from returning the same select for ever.
  for (size_t at = 0; (at = rows.find("<select", at)) != std::string::npos; ++at) ++selects;
  EXPECT_EQ(selects, 8u);
  // The closing quote is part of the search text, so device.D-1.CD does not match device.D-1.CD-R.
  EXPECT_LT(rows.find("device.D-1.CD\""), rows.find("device.D-1.DVD+RW\""));
}

TEST_F(EditorTest, PostWithThePassword) {
  std::ofstream(dir + "/password") << "ABCDEFGH";
  std::ofstream(dir + "/config") << "ejectOnDone=on\n";
  // The form mixes several rules: the later ejectOnDone wins, so its line stays on; blanks around
  // the equals sign are dropped, giving historyLength=12; an unknown field and a line without an
  // equals sign are passed over without refusing the rest.
  EXPECT_EQ(post("password=ABCDEFGH\nejectOnDone=off\nejectOnDone=on\nhistoryLength = 12\n"
                 "unknownField=1\nnoEquals\n"),
            "");
  EXPECT_EQ(readFile(dir + "/config"), "ejectOnDone=on\nhistoryLength=12\n");
  // A pending reload is announced through the error fields of the configuration, so a level above
  // 0 after a post is the sign of a successful save here.
  EXPECT_EQ(c.errorMessage(), "Reload config pending");
  EXPECT_EQ(c.errorLevel(), 95);
  EXPECT_EQ(c.errorHelp(), "Close all connections to VIDivovad!");
  // the running configuration waits for the reload
  EXPECT_EQ(c.getActiveInt("historyLength"), 10);
}

TEST_F(EditorTest, PostErrors) {
  std::ofstream(dir + "/password") << "ABCDEFGH";
  std::ofstream(dir + "/config") << "ejectOnDone=on\n";
  // The first three cases fail on the password: wrong, absent, and ABCDEFG, which is the right one
  // without its last letter. Bad values give a message but no note. A new password must be entered
  // twice alike, and leaving one of the two fields empty counts as a mismatch.
  struct Case {
    const char* form;
    const char* message;
    const char* note;
  } cases[] = {
      {"password=wrong\nejectOnDone=off", "Invalid password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"ejectOnDone=off", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=ABCDEFG", "Invalid password", "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=ABCDEFGH\nhistoryLength=ten", "invalid integer <ten>", ""},
      {"password=ABCDEFGH\nverify=maybe", "invalid boolean", ""},
      {"password=ABCDEFGH\nnewPassword=one\nnewPassword2=two", "Do not match",
       "<font color=\"#FF0000\">Do not match</font>"},
      {"password=ABCDEFGH\nnewPassword=one\nnewPassword2=", "Do not match",
       "<font color=\"#FF0000\">Do not match</font>"},
  };
  for (const auto& cs : cases) {
    // The note belongs to the shared password item and would otherwise carry over into the cases
    // that expect none.
    c.item(c.getItemIndex("password")).note.clear();
    EXPECT_EQ(post(cs.form), cs.message) << cs.form;
    EXPECT_EQ(c.item(c.getItemIndex("password")).note, cs.note) << cs.form;
    // Every refusal has to leave both files as they were, including the cases with the right
    // password.
    EXPECT_EQ(readFile(dir + "/config"), "ejectOnDone=on\n") << cs.form;
    EXPECT_EQ(readFile(dir + "/password"), "ABCDEFGH") << cs.form;
    EXPECT_EQ(c.errorLevel(), 0) << cs.form;
  }
}

TEST_F(EditorTest, ASaveThatCannotBeWrittenChangesNothing) {
  // A hand-made file of some size: on a full disk the old editor left it
  // cut in the middle of a value and answered as if it had saved.
  std::string before = "# my settings\nejectOnDone=on\n";
  for (int i = 0; before.size() < 8124; ++i)
    before += "# note " + std::to_string(i) + " about the writers of the lab\n";
  // The two keys to be changed stand at opposite ends of more than 8124 bytes, so a file cut short
  // would lose the second one.
  before += "historyLength=12\n";
  std::ofstream(dir + "/password") << "ABCDEFGH";
  const std::string path = dir + "/config";
  const std::string form = "password=ABCDEFGH\nhistoryLength=20\nejectOnDone=off";
  const std::string change = "\nnewPassword=NEWPASS1\nnewPassword2=NEWPASS1";
  // c does not read the file, so its value is set to the 12 written there; the failure cases check
  // that it is still 12 afterwards.
  configure("historyLength", 12);
  // freeBytes and directoryWritable describe the simulated disk. With a new password in the form
  // the failure names the password file, and the config file must be untouched as well: the two
  // are saved together or not at all.
  struct Case {
    const char* name;
    std::string form;
    bool directoryWritable;
    long long freeBytes;
    std::string failedFile;  // "" for success
    std::string message;
  } cases[] = {
      {"full disk", form, true, 0, path, "Cannot write " + path},
      {"full disk, directory of root", form, false, 0, path, "Cannot write " + path},
      {"full disk, new password", form + change, true, 0, dir + "/password",
       "Cannot write password to " + dir + "/password"},
      {"room", form + change, true, 1 << 20, "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Both files are written afresh through ordinary streams, which do not go through the
    // simulated disk.
    std::ofstream(path, std::ios::trunc) << before;
    std::ofstream(dir + "/password", std::ios::trunc) << "ABCDEFGH";
    c.clearError();
    // Each case gets its own disk, so bytes used up in one round do not count in the next. c
    // shares ownership of it through fileEnv.
    auto disk = std::make_shared<vdtest::FullDisk>(k.freeBytes);
    disk->directoryWritable = k.directoryWritable;
    c.fileEnv = disk;

    std::string message = post(k.form);
    const ConfigItem& password = c.item(c.getItemIndex("password"));
    EXPECT_EQ(message, k.message);
    if (!k.failedFile.empty()) {
      EXPECT_EQ(readFile(path), before);
      EXPECT_EQ(readFile(dir + "/password"), "ABCDEFGH");
      // the values that were not saved are not taken either
      EXPECT_EQ(c.item(c.getItemIndex("historyLength")).configuredValue, Value(12));
      EXPECT_EQ(c.item(c.getItemIndex("ejectOnDone")).configuredValue, Value(true));
      EXPECT_EQ(c.errorLevel(), 0) << "no reload may be pending";
      // the answer page tells the failure and its reason
      EXPECT_EQ(password.note, "<font color=\"#FF0000\">" + k.message + "<br>" + k.failedFile +
                                   ": No space left on device</font>");
      // Judges by the message alone whether a write failed. A wrong password or a bad value must
      // not count as one, as the last two checks of this test show.
      EXPECT_TRUE(editorSaveFailed(message));
    } else {
      std::string after = readFile(path);
      // rfind with position 0 can match only at the start, so this tests the beginning of the
      // file.
      EXPECT_EQ(after.rfind("# my settings\nejectOnDone=off\n", 0), 0u);
      EXPECT_NE(after.find("\nhistoryLength=20\n"), std::string::npos);
      // Going from on to off adds one byte and from 12 to 20 none, so the file grows by exactly 1.
      // Anything else would mean that a note was lost or a line doubled.
      EXPECT_EQ(after.size(), before.size() + 1);
      EXPECT_TRUE(editorPasswordMatches("NEWPASS1", readFile(dir + "/password")));
      EXPECT_EQ(c.errorMessage(), "Reload config pending");
    }
  }
  EXPECT_FALSE(editorSaveFailed("Invalid password"));
  EXPECT_FALSE(editorSaveFailed("invalid integer <ten>"));
}

TEST_F(EditorTest, NoPasswordFileAcceptsNothing) {
  std::ofstream(dir + "/config") << "";
  EXPECT_EQ(post("password=pickanew"), "Invalid password");
  EXPECT_EQ(post("password="), "Invalid password");
  std::ofstream(dir + "/password") << "";
  // An empty password equals an empty file, and sameSecret is true for two empty strings, so this
  // case needs a refusal of its own.
  EXPECT_EQ(post("password="), "Invalid password");
}

TEST_F(EditorTest, PasswordChange) {
  std::ofstream(dir + "/password") << "OLDPASS1";
  std::ofstream(dir + "/config") << "";
  // both fields empty: no change
  EXPECT_EQ(post("password=OLDPASS1\nnewPassword=\nnewPassword2="), "");
  // A password kept in plain text is accepted and stays as it is; only a change of password
  // replaces it with a hash.
  EXPECT_EQ(readFile(dir + "/password"), "OLDPASS1");
  EXPECT_EQ(post("password=OLDPASS1\nnewPassword=New Pass\nnewPassword2=New Pass"), "");
  // stored as a crypt hash, not in the clear
  std::string stored = readFile(dir + "/password");
  // $6$ is the crypt prefix for SHA-512. The hash cannot be compared with a fixed string, so the
  // checks below ask editorPasswordMatches.
  EXPECT_EQ(stored.rfind("$6$", 0), 0u) << stored;
  EXPECT_EQ(stored.find("New Pass"), std::string::npos);
  EXPECT_TRUE(editorPasswordMatches("New Pass", stored));
  EXPECT_FALSE(editorPasswordMatches("New Pas", stored));
  struct stat st;
  ASSERT_EQ(stat((dir + "/password").c_str(), &st), 0);
  // The mask keeps just the permission bits: the owner may read and write, everybody else nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The change counts from the next post on, without a reload: the old password is refused and the
  // new one, with its blank, is accepted.
  EXPECT_EQ(post("password=OLDPASS1"), "Invalid password");
  EXPECT_EQ(post("password=New Pass"), "");
  // the password never reaches the configuration file
  EXPECT_EQ(readFile(dir + "/config").find("Pass"), std::string::npos);
}

// The cases fix the result and not the timing. A difference in length must give false whichever
// side is longer.
TEST(Secrets, ConstantTimeComparison) {
  EXPECT_TRUE(sameSecret("", ""));
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("abc", "abcd"));
  EXPECT_FALSE(sameSecret("abcd", "abc"));
  // The explicit length keeps the zero byte inside the string. A comparison that stopped at that
  // byte would see "a" on both sides and wrongly say they are equal.
  EXPECT_FALSE(sameSecret(std::string("a\0b", 3), "a"));
}

TEST_F(EditorTest, ThePostTraceNeverHoldsAPassword) {
  std::ofstream(dir + "/password") << "TOPSECRET";
  std::ofstream(dir + "/config") << "";
  // The trace goes to a temporary file that can be read back through the same handle.
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  log.startToStream(sink);
  log.setDebug("POST");
  // PASSWORD in capitals with a blank before the equals sign has to be hidden too, so the trace
  // must recognise the key in that spelling.
  EXPECT_EQ(post("password=TOPSECRET\nPASSWORD =TOPSECRET\nnewPassword=NEWSECRET1\n"
                 "newPassword2=NEWSECRET1\nhistoryLength=11"),
            "");
  // A refused post is traced as well, and a mistyped password may be close to the real one, so it
  // must not appear either.
  EXPECT_EQ(post("password=WRONGSECRET\nhistoryLength=12"), "Invalid password");
  // log outlives this test, so the trace is switched off again before the output is read.
  log.setDebug("");
  // A stream that was written to has to be flushed or repositioned before it is read.
  fflush(sink);
  rewind(sink);
  std::string logged;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, sink)) > 0) logged.append(buf, n);
  // The ordinary fields must be present first; with an empty trace the search for the secrets
  // would prove nothing.
  EXPECT_NE(logged.find("historyLength=11"), std::string::npos) << logged;
  EXPECT_NE(logged.find("historyLength=12"), std::string::npos) << logged;
  for (const char* secret : {"TOPSECRET", "NEWSECRET1", "WRONGSECRET"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << "\n" << logged;
}
