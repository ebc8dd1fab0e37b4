// Which caller the set-user-id helpers serve: the user of the daemon's
// root configuration file, read only while that file is root's alone.
#include "DaemonUser.h"

#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace vd::helper;

namespace {

TEST(DaemonUserConfig, UserLineAsTheDaemonReadsIt) {
  // The key must match as a whole, so "username" and "users" do not count, nor does "user" as the
  // value of another key. A "user" line without a value gives the same "" as an empty text.
  struct Case {
    const char* text;
    const char* user;
  } cases[] = {
      {"user = zktserve\n", "zktserve"},
      {"  USER\tbob  \n", "bob"},
      {"user=al", "al"},
      {"user = bob\r\n", "bob"},
      {"# user = x\nuser = al\n", "al"},
      {"group = g\nuser = first\nuser = second\n", "first"},
      {"username = x\nusers = y\n", ""},
      {"group = user\n", ""},
      {"", ""},
      {"user\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(userFromConfigText(c.text), c.user) << c.text;
}

// A directory holding one config-root file. Its mode 0755 has no write bit for group or others, so
// under root it passes checkCaller's directory test. The destructor removes the file first because
// rmdir takes only an empty directory.
struct TempDir {
  std::string dir;
  TempDir() {
    char tmpl[] = "/tmp/vd-helper-userXXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
  }
  ~TempDir() {
    unlink((dir + "/config-root").c_str());
    rmdir(dir.c_str());
  }
  std::string file() const { return dir + "/config-root"; }
  void write(const std::string& text, mode_t mode = 0644, uid_t owner = 0) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // mode and owner change. chmod then sets the exact mode whatever the umask.
    std::ofstream(file()) << text;
    chmod(file().c_str(), mode);
    if (chown(file().c_str(), owner, 0) != 0) ADD_FAILURE() << "chown";
  }
};

TEST(DaemonUserCheck, OnlyTheConfiguredUserAndRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the test files";
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  // The second uid needs no account, since checkCaller compares numbers; it only has to differ
  // from the served one.
  const uid_t served = nobody->pw_uid, other = served - 1;
  TempDir t;
  t.write("user = nobody\ngroup = nogroup\n");
  EXPECT_EQ(checkCaller(served, t.file()), "");
  EXPECT_EQ(checkCaller(0, t.file()), "");
  EXPECT_EQ(checkCaller(other, t.file()), "uid " + std::to_string(other) +
                                              " is not the daemon user \"nobody\" of " + t.file());

  struct Refusal {
    std::string text;
    mode_t mode;
    uid_t owner;
    const char* reason;
  } refusals[] = {
      {"user = nobody\n", 0664, 0, " is not a file of root's alone"},
      {"user = nobody\n", 0646, 0, " is not a file of root's alone"},
      {"user = nobody\n", 0644, served, " is not a file of root's alone"},
      {"user = no-such-user-here\n", 0644, 0, "the daemon user \"no-such-user-here\" does not exist"},
  };
  // One thing is wrong per case: group write (0664), write by others (0646), a foreign owner, or
  // an unknown name. Root is accepted in each because checkCaller returns for uid 0 before it
  // looks at the file.
  for (const Refusal& r : refusals) {
    t.write(r.text, r.mode, r.owner);
    const std::string why = checkCaller(served, t.file());
    EXPECT_NE(why.find(r.reason), std::string::npos) << why;
    EXPECT_EQ(checkCaller(0, t.file()), "") << "root is always served";
  }

  // A directory others may write cannot vouch for the file in it.
  t.write("user = nobody\n");
  chmod(t.dir.c_str(), 0777);
  EXPECT_EQ(checkCaller(served, t.file()), "the directory " + t.dir + " is not root's alone");
  // Put back so that the next call gets past the directory test and reaches the missing file.
  chmod(t.dir.c_str(), 0755);

  // Without the file the daemon's default user is the one served.
  unlink(t.file().c_str());
  // The outcome depends on whether this machine has an account with the default name, so both
  // refusals are provided for.
  const std::string why = checkCaller(served, t.file());
  if (getpwnam(kDefaultDaemonUser))
    EXPECT_NE(why.find("is not the daemon user \"zktserve\""), std::string::npos) << why;
  else
    EXPECT_EQ(why, "the daemon user \"zktserve\" does not exist");
}

}  // namespace
