// The accounts file written by a daemon that does not run as root, in the
// two layouts the configuration check accepts: a configuration directory
// the daemon user may write, and a root-owned directory with only the
// accounts file given to the daemon user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "protocol/Accounts.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

// A uid and gid that no account on this machine uses: the kernel checks
// the ids alone, so this stands for a fresh daemon user.
uid_t unusedId() {
  for (uid_t id = 47011; id < 48000; ++id)
    if (!::getpwuid(id) && !::getgrgid(static_cast<gid_t>(id))) return id;
  return 0;
}

// Runs `work` in a child process with the given ids; returns "" when it
// went through, else the message it failed with.
std::string runAs(uid_t id, const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    const gid_t gid = static_cast<gid_t>(id);
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(id) != 0) {
      result = "cannot switch ids";
    } else {
      try {
        work();
      } catch (const Exception& e) {
        result = e.message();
      } catch (const std::exception& e) {
        result = e.what();
      }
    }
    if (::write(fds[1], result.data(), result.size()) < 0) _exit(2);
    _exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return result;
}

struct Layout {
  const char* name;
  bool directoryOfTheUser;  // else root's, mode 0755
};

class NonRootDaemon : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a separate daemon user";
    id_ = unusedId();
    ASSERT_NE(id_, 0u) << "no unused id found";
    char tmpl[] = "/tmp/vd-layout-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    ASSERT_EQ(::chmod(top_.c_str(), 0755), 0);
    dir_ = top_ + "/VIDivovad";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    if (GetParam().directoryOfTheUser) {
      ASSERT_EQ(::chown(dir_.c_str(), id_, id_), 0);
    }
    path_ = dir_ + "/accounts";
  }
  void TearDown() override {
    if (top_.empty()) return;
    for (const char* name : {"/accounts", "/accounts.new"}) ::unlink((dir_ + name).c_str());
    ::rmdir(dir_.c_str());
    ::rmdir(top_.c_str());
  }
  // The accounts file as the administrator makes it: chown <user> <accounts>.
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path_.c_str(), id_, id_), 0);
  }
  std::string read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  struct stat status() {
    struct stat st{};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st;
  }
  uid_t id_ = 0;
  std::string top_, dir_, path_;
};

TEST_P(NonRootDaemon, ChangesRemovalsAndRollBacksWork) {
  const std::string al = "al:" + Accounts::legacyHash("alpha") + ":a@x\n";
  const std::string carl = "carl:" + Accounts::legacyHash("gamma") + ":\n";
  write(al + "bob:" + Accounts::legacyHash("old") + ":b@x\n" + carl);
  const struct stat before = status();
  const std::string newHash = Accounts::hashPassword("new password");

  // changePassword: the line grows from the old to the new form.
  EXPECT_EQ(runAs(id_, [&] { Accounts(path_).setPassword("bob", newHash); }), "");
  EXPECT_EQ(read(), al + "bob:" + newHash + ":b@x\n" + carl);
  // (Later replacements may get the old inode number again.)
  const ino_t firstInode = status().st_ino;

  // newAccount whose mail failed: add, then take it back again.
  EXPECT_EQ(runAs(id_, [&] {
              Accounts a(path_);
              a.add("dave", Accounts::hashPassword("XYZ"), "d@x");
              a.remove("dave");
            }),
            "");
  EXPECT_EQ(read(), al + "bob:" + newHash + ":b@x\n" + carl);

  // A login that stores an old entry in the new form, then a removal that
  // shrinks the file.
  EXPECT_EQ(runAs(id_, [&] {
              Accounts a(path_);
              a.check("carl", "gamma");
              a.remove("bob");
            }),
            "");
  const std::string text = read();
  ASSERT_EQ(text.rfind(al + "carl:$", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("bob"), std::string::npos) << text;
  EXPECT_EQ(runAs(id_, [&] { Accounts(path_).check("carl", "gamma"); }), "");

  const struct stat after = status();
  EXPECT_EQ(after.st_uid, id_) << "the file stays the daemon user's";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  if (GetParam().directoryOfTheUser)
    EXPECT_NE(firstInode, before.st_ino) << "a writable directory keeps the replacement by rename";
  else
    EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten in place";
}

INSTANTIATE_TEST_SUITE_P(Layouts, NonRootDaemon,
                         ::testing::Values(Layout{"UserDirectory", true},
                                           Layout{"RootDirectory", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Rewritten in place on a full disk, a longer text fails before any byte
// of the old accounts is overwritten.
TEST(NonRootDaemonFullDisk, InPlaceRewriteKeepsTheOldFileWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  const uid_t id = unusedId();
  ASSERT_NE(id, 0u);
  char tmpl[] = "/tmp/vd-full-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0755") != 0) {
    ::rmdir(dir.c_str());
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() {
      ::umount(dir.c_str());
      ::rmdir(dir.c_str());
    }
  } unmount{dir};
  const std::string path = dir + "/accounts";
  // Nearly one page of old entries, then the rest of the space filled.
  std::string text;
  for (int i = 0; text.size() < 4000; ++i)
    text += "user" + std::to_string(i) + ":" + Accounts::legacyHash("pw") + ":u@x\n";
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chown(path.c_str(), id, id), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  {
    std::ofstream filler(dir + "/filler", std::ios::binary);
    const std::string block(1024, 'x');
    for (int i = 0; i < 64 && filler; ++i) filler << block << std::flush;
  }
  const std::string newHash = Accounts::hashPassword("a longer password");
  const std::string result = runAs(id, [&] { Accounts(path).setPassword("user0", newHash); });
  EXPECT_EQ(result, "Cannot write " + path);
  std::ifstream in(path, std::ios::binary);
  std::stringstream now;
  now << in.rdbuf();
  EXPECT_EQ(now.str(), text) << "the old accounts were damaged";
}

}  // namespace
}  // namespace vd
