// A tool path saved through the editor names a program only root can change:
// the program, every folder on the way to it and every link followed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/Config.h"
#include "config/Editor.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

using namespace vd;

namespace {

const uid_t kOther = 65534;  // someone else (nobody)

// The three builders make real entries below `dir` with an exact owner and mode and return the
// absolute path, so a table row can create its file and name it at once. A parent must be made
// before its children: "safe" before "safe/deeper".
class ToolTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the fixture's programs belong to root and to others";
    }
    // mkdtemp writes the chosen name over the X's, so it needs a writable array. It makes the
    // folder with mode 0700, hence the chmod that follows.
    char tmpl[] = "/tmp/vd-tooltrustXXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir = tmpl;
    ::chmod(dir.c_str(), 0755);
  }
  void TearDown() override {
    // `dir` is still empty when SetUp skipped or mkdtemp failed, and then there is nothing to
    // remove.
    if (!dir.empty()) {
      ASSERT_TRUE(vdtest::removeTree(dir));
    }
  }
  std::string folder(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string p = dir + "/" + name;
    ::mkdir(p.c_str(), 0700);
    // The owner is set before the mode because chown may clear set-id bits. The chmod after it
    // also gives bits such as 0777 or 01777 exactly, whatever the umask is.
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string program(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\necho 'a tool'\n";
    EXPECT_EQ(::chown(p.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  std::string link(const std::string& name, const std::string& target, uid_t owner = 0) {
    std::string p = dir + "/" + name;
    EXPECT_EQ(::symlink(target.c_str(), p.c_str()), 0);
    // lchown changes the link itself. A plain chown would give away the target instead, and would
    // fail for the looping and the dangling link.
    EXPECT_EQ(::lchown(p.c_str(), owner, 0), 0);
    return p;
  }
  std::string dir;
};

}  // namespace

TEST_F(ToolTrust, OnlyAProgramNobodyButRootCanChangePasses) {
  folder("safe", 0755);
  folder("open", 0777);
  folder("groupw", 0775);
  folder("sticky", 01777);
  folder("others", 0755, kOther);
  folder("safe/deeper", 0755);
  folder("open/inner", 0755);
  // The rows are evaluated from top to bottom, so every file and link exists before the loop
  // checks the first path. The whole text is compared, which also fixes the folder that is named:
  // for open/inner/tool it is "open", although "inner" itself is sound.
  struct Case {
    std::string path;
    std::string reason;  // "" passes
  } cases[] = {
      {program("safe/tool", 0755), ""},
      {program("safe/setuid", 04750), ""},
      {program("safe/deeper/tool", 0700), ""},
      // root's entry in a sticky folder (like /tmp) cannot be renamed by others
      {program("sticky/tool", 0755), ""},
      {program("safe/users", 0755, kOther), "is not owned by root"},
      {program("safe/groupWritable", 0775), "may be changed by others than root"},
      {program("safe/worldWritable", 0757), "may be changed by others than root"},
      {program("open/tool", 0755), "lies in " + dir + "/open, which others than root may change"},
      {program("open/inner/tool", 0755), "lies in " + dir + "/open, which others than root may change"},
      {program("groupw/tool", 0755), "lies in " + dir + "/groupw, which others than root may change"},
      {program("others/tool", 0755), "lies in " + dir + "/others, which is not owned by root"},
      {program("sticky/users", 0755, kOther), "is not owned by root"},
      {program("safe/text", 0644), "cannot be run"},
      {dir + "/safe", "cannot be run"},
      {"safe/tool", "is not an absolute path"},
      // the way through a folder counts even when ".." leaves it again
      {dir + "/open/../safe/tool", "lies in " + dir + "/open, which others than root may change"},
      {dir + "//safe/./tool", ""},
      // links: followed as the system follows them
      {link("safe/toTool", "tool"), ""},
      {link("safe/toDeeper", "deeper/tool"), ""},
      {link("safe/up", "../safe/tool"), ""},
      {link("safe/absolute", dir + "/safe/tool"), ""},
      {link("safe/usersLink", "tool", kOther), "is reached through " + dir + "/safe/usersLink, which is not owned by root"},
      {link("safe/toOpen", dir + "/open/tool"), "lies in " + dir + "/open, which others than root may change"},
      {link("safe/toUsers", "users"), "is not owned by root"},
      {link("open/link", dir + "/safe/tool"), "lies in " + dir + "/open, which others than root may change"},
      {link("safe/loop", "loop"), "cannot be run"},
      {link("safe/dangling", "gone"), "cannot be run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(untrustedProgramReason(c.path), c.reason);
  }
  // A path through a folder link of root's (the /bin of a merged /usr).
  link("bin", "safe");
  EXPECT_EQ(untrustedProgramReason(dir + "/bin/tool"), "");
  // ".." applies to the place the link led to: bin/deeper is safe/deeper, its parent is safe, and
  // the path ends at safe/tool.
  EXPECT_EQ(untrustedProgramReason(dir + "/bin/deeper/../tool"), "");
}

TEST_F(ToolTrust, TheSystemsProgramsPass) {
  for (const char* p : {"/bin/true", "/usr/bin/env", "/bin/sh"}) {
    // Systems differ in which of these they have, so an absent one is passed over.
    if (::access(p, X_OK) != 0) continue;
    SCOPED_TRACE(p);
    EXPECT_EQ(untrustedProgramReason(p), "");
  }
}

TEST_F(ToolTrust, TheEditorRefusesAProgramOfSomeonesOwn) {
  Config c;
  c.configDir = dir;
  c.configFile = dir + "/config";
  c.addDefaultItems();
  std::ofstream(dir + "/password") << "ABCDEFGH";
  // The comment line shows that an accepted post replaces just the value and keeps the rest of the
  // file.
  const std::string file = "# lab\nmpg123Path=/usr/bin/mpg123\n";
  std::ofstream(c.configFile) << file;
  folder("home", 0755, kOther);
  folder("safe", 0755);
  const std::string script = program("safe/usersScript", 0755, kOther);
  const std::string good = program("safe/mpg123", 0755);
  struct Case {
    std::string path, message;
  } cases[] = {
      {script, "The tool mpg123 (" + script + ") is not owned by root"},
      {program("safe/writable", 0777),
       "The tool mpg123 (" + dir + "/safe/writable) may be changed by others than root"},
      {program("home/rootsOwn", 0755),
       "The tool mpg123 (" + dir + "/home/rootsOwn) lies in " + dir + "/home, which is not owned by root"},
      {good, ""},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.path);
    // An accepted post rewrites the file, so each round starts from the same text. The notes are
    // emptied too, or a message left by an earlier round could satisfy the search below.
    std::ofstream(c.configFile) << file;
    for (int i = 0; i < c.itemCount(); ++i) c.item(i).note.clear();
    // Stays empty when nothing is thrown, which is also how a row marks an accepted path. A bad
    // path that slips through therefore fails the comparison.
    std::string message;
    try {
      handleEditorPost("password=ABCDEFGH\nmpg123Path=" + cs.path, c);
    } catch (const Exception& e) {
      message = e.message();
      EXPECT_EQ(e.help(), "/config/tools.html#mpg123");
    }
    EXPECT_EQ(message, cs.message);
    if (cs.message.empty()) {
      EXPECT_EQ(vdtest::readFile(c.configFile), "# lab\nmpg123Path=" + good + "\n");
    } else {
      // A refused post must leave the file as it was, byte for byte.
      EXPECT_EQ(vdtest::readFile(c.configFile), file);
      // shown next to the field, as the other refusals of a tool path
      EXPECT_NE(c.item(c.getItemIndex("mpg123Path")).note.find(cs.message), std::string::npos);
    }
    for (int i = 0; i < c.itemCount(); ++i) c.item(i).resetEditorValue();
  }
}
