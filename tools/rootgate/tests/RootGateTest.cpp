/*
 * Tests the drive helper at two levels: its functions are called directly on a temporary copy of
 * the proc and sysfs layout, and the built program is run as a child process. TempTree builds the
 * layout, runGate starts the program with the tree as its root, and runAsUser starts a set-user-id
 * copy under another user's ids. Tests that need device nodes are skipped unless they run as root,
 * and they compare a node's owner and mode before and after a call to see whether it was touched.
 */
#include "RootGate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vd::rootgate;

namespace {

// Owns a temporary directory that stands in for the file system root: files go below proc and sys
// in it, and roots() points the code under test there. The whole tree is removed on destruction.
struct TempTree {
  std::string dir;
  TempTree() {
    char tmpl[] = "/tmp/rootgateXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempTree() { std::system(("rm -rf '" + dir + "'").c_str()); }
  void write(const std::string& rel, const std::string& text) {
    std::string path = dir + "/" + rel;
    // Parent directories are made on the way, so a test can write "proc/ide/hdc/media" straight
    // into an empty tree.
    std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    std::ofstream(path) << text;
  }
  void link(const std::string& target, const std::string& rel) {
    std::string path = dir + "/" + rel;
    std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    // A failed ASSERT leaves only this function; the calling test goes on. It also requires the
    // function to return void.
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  }
  SystemRoots roots() const { return {dir + "/proc", dir + "/sys"}; }
};

// Runs the program with the environment override; returns exit status and
// captures standard output.
int runGate(const std::vector<std::string>& args, const std::string& root, std::string* out = nullptr) {
  // The assignment before the command puts the variable into the child's environment only. The
  // program honours it here because its real and effective ids are equal.
  std::string cmd = "VERAVEZEZIV_ROOT='" + root + "' '" ROOTGATE_BIN "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // The output is read to its end before pclose waits, so a long listing cannot block the child on
  // a full pipe.
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool canMknod() { return geteuid() == 0; }

}  // namespace

TEST(RootGateList, IdeAndSrDrivesAsThreeWordLines) {
  TempTree t;
  t.write("proc/ide/hdc/media", "cdrom\n");
  t.write("proc/ide/hdc/driver", "ide-cdrom version 4.61\n");
  t.write("proc/ide/hda/media", "disk\n");
  t.write("proc/ide/hda/driver", "ide-disk version 1.18\n");
  t.write("proc/ide/hdd/driver", "ide-cdrom version 4.61\n");  // no media file: skipped
  t.write("sys/block/sr1/device/type", "5\n");
  // The target does not exist in the tree, which is enough, since the driver name is taken from
  // the link text. sr0 and sr10 have no link and must fall back to "sr".
  t.link("../../../bus/scsi/drivers/sr", "sys/block/sr1/device/driver");
  t.write("sys/block/sr0/device/type", "5\n");
  t.write("sys/block/sr10/device/type", "5\n");
  t.write("sys/block/sr2/device/type", "0\n");  // not a CD/DVD
  t.write("sys/block/sda/device/type", "0\n");
  t.write("sys/block/srx/device/type", "5\n");

  // IDE units come first by letter, then sr drives by number, with 10 after 1. hda appears
  // although it is a disk, because the IDE part lists any unit that has a media file.
  std::vector<std::string> expected = {
      "/dev/hda disk ide-disk", "/dev/hdc cdrom ide-cdrom", "/dev/sr0 cdrom sr",
      "/dev/sr1 cdrom sr", "/dev/sr10 cdrom sr"};
  EXPECT_EQ(expected, listIDEDevices(t.roots()));

  std::string out;
  // The same tree goes through the real program, which must print the same lines in the same
  // order.
  EXPECT_EQ(0, runGate({"-listIDEDevices"}, t.dir, &out));
  std::string joined;
  for (auto& l : expected) joined += l + "\n";
  EXPECT_EQ(joined, out);
}

TEST(RootGateList, EmptySystemListsNothing) {
  TempTree t;
  // Neither proc nor sys exists in this tree, so a missing block directory must give an empty list
  // and no exception.
  EXPECT_TRUE(listIDEDevices(t.roots()).empty());
}

TEST(RootGateArgs, StrictParsing) {
  // 4294967294 is the largest uid accepted. 4294967295 has ten digits and fails on the limit,
  // while 99999999999 has eleven and fails on length alone.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string device;
    uid_t uid;
  } cases[] = {
      {{"dev=/dev/sr0", "uid=1000"}, true, "/dev/sr0", 1000},
      {{"dev=/dev/hdc", "uid=0"}, true, "/dev/hdc", 0},
      {{"dev=/dev/sr0", "uid=4294967294"}, true, "/dev/sr0", 4294967294u},
      {{"dev=/dev/sr0", "uid=4294967295"}, false, "", 0},  // (uid_t)-1
      {{"dev=/dev/sr0", "uid=99999999999"}, false, "", 0},
      {{"dev=/dev/sr0", "uid=-1"}, false, "", 0},
      {{"dev=/dev/sr0", "uid=+5"}, false, "", 0},
      {{"dev=/dev/sr0", "uid=10x"}, false, "", 0},
      {{"dev=/dev/sr0", "uid= 10"}, false, "", 0},
      {{"dev=/dev/sr0", "uid=10 "}, false, "", 0},
      {{"dev=/dev/sr0", "uid="}, false, "", 0},
      {{"dev=sr0", "uid=10"}, false, "", 0},       // relative path
      {{"dev=", "uid=10"}, false, "", 0},
      {{"uid=10", "dev=/dev/sr0"}, false, "", 0},  // order is fixed
      {{"dev=/dev/sr0"}, false, "", 0},
      {{"dev=/dev/sr0", "uid=10", "x"}, false, "", 0},
      {{"device=/dev/sr0", "uid=10"}, false, "", 0},
  };
  for (const Case& c : cases) {
    PrepareRequest req;
    std::string err = parsePrepareArgs(c.args, req);
    // One case has a single argument, so args[1] may be read only after the size check.
    std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : "short";
    EXPECT_EQ(c.ok, err.empty()) << label << ": " << err;
    if (c.ok && err.empty()) {
      EXPECT_EQ(c.device, req.device) << label;
      EXPECT_EQ(c.uid, req.uid) << label;
    }
  }
}

TEST(RootGateDevice, OpticalByMajorMediaAndSysfs) {
  TempTree t;
  t.write("proc/ide/hdc/media", "cdrom\n");
  t.write("proc/ide/hda/media", "disk\n");
  t.write("sys/dev/block/8:0/device/type", "5\n");   // a USB DVD drive on sd
  t.write("sys/dev/block/8:16/device/type", "0\n");  // a disk
  t.write("sys/dev/block/8:17/partition", "1\n");
  t.write("sys/dev/block/11:3/device/type", "0\n");  // sysfs wins
  // 11:0 and 11:1 have no sysfs entry and count as optical by major alone, while 11:3 is overruled
  // by its type 0. 22:0 is found through the media file of hdc, and 3:64 would be hdb, which has
  // none.
  struct Case {
    unsigned major, minor;
    bool optical;
  } cases[] = {
      {11, 0, true},   {11, 1, true},  {11, 3, false}, {22, 0, true},  // hdc
      {22, 1, false},  // partition of hdc
      {3, 0, false},   // hda is a disk
      {3, 64, false},  // hdb unknown
      {8, 0, true},    {8, 16, false}, {8, 17, false}, {7, 0, false},  // loop
      {1, 3, false},   // /dev/null's major/minor, as block
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.optical, isOpticalDevice(c.major, c.minor, t.roots()))
        << c.major << ":" << c.minor;
}

TEST(RootGatePrepare, GivesOpticalNodeToCallerOnly) {
  if (!canMknod()) GTEST_SKIP() << "needs root to create device nodes";
  TempTree t;
  std::string sr = t.dir + "/sr0";
  std::string loop = t.dir + "/loop0";
  // Only the numbers matter: 11:0 counts as an SCSI CD-ROM without a real drive, because the
  // helper looks at the node and does not open the device.
  ASSERT_EQ(0, mknod(sr.c_str(), S_IFBLK | 0000, makedev(11, 0)));
  ASSERT_EQ(0, mknod(loop.c_str(), S_IFBLK | 0000, makedev(7, 0)));
  // An owner of 1234 and a mode of 0 match nothing the helper would set, so a wrongful change
  // shows up.
  ASSERT_EQ(0, chown(sr.c_str(), 1234, 1234));
  std::string link = t.dir + "/cdrom";
  ASSERT_EQ(0, symlink(sr.c_str(), link.c_str()));
  std::string plain = t.dir + "/image.iso";
  t.write("image.iso", "data");
  std::string chr = t.dir + "/chr";
  // This node has the optical major 11 but is a character device, so it is the block device test
  // that must refuse it.
  ASSERT_EQ(0, mknod(chr.c_str(), S_IFCHR | 0600, makedev(11, 0)));

  std::string me = "uid=" + std::to_string(getuid());
  // Refusals: another user, non-block, non-optical, missing.
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + sr, "uid=" + std::to_string(getuid() + 1)}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + plain, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + chr, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + loop, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + t.dir + "/none", me}, t.dir));
  // Status 2 marks arguments that do not parse, against 1 for a request that was understood and
  // refused.
  EXPECT_EQ(2, runGate({"-prepareDevice", "dev=" + sr, me + "x"}, t.dir));
  EXPECT_EQ(2, runGate({"-prepareDevice", "dev=" + sr}, t.dir));
  EXPECT_EQ(2, runGate({"-listIDEDevices", "extra"}, t.dir));
  EXPECT_EQ(2, runGate({}, t.dir));
  struct stat st;
  // Checked once after the whole series, so a change made by any of the refused calls would be
  // seen here.
  ASSERT_EQ(0, stat(sr.c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid) << "refused calls must change nothing";
  EXPECT_EQ(0u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(loop.c_str(), &st));
  EXPECT_EQ(0u, st.st_mode & 0777);

  // Accepted through a symbolic link: the node itself changes.
  EXPECT_EQ(0, runGate({"-prepareDevice", "dev=" + link, me}, t.dir));
  ASSERT_EQ(0, stat(sr.c_str(), &st));
  EXPECT_EQ(getuid(), st.st_uid);
  EXPECT_EQ(1234u, st.st_gid) << "the group stays";
  // Mode 0000 gains read and write for the owner and nothing else.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  struct stat lst;
  // lstat looks at the link itself, which must still be a link and not have been replaced.
  ASSERT_EQ(0, lstat(link.c_str(), &lst));
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

namespace {

// Runs `bin` with real ids uid/gid (the way the daemon user starts the
// installed helper) and returns its exit status; its standard error goes
// to *err.
int runAsUser(uid_t uid, gid_t gid, const std::string& bin, const std::vector<std::string>& args,
              const std::vector<std::string>& env, std::string* err) {
  // The pipe carries the child's standard error back to the parent.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execve gets exactly the variables in env; nothing is inherited from the test's own
    // environment.
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The order matters: dropping the groups and setting the gid need root's rights, which setuid
    // gives up. After it the real, effective and saved ids are all uid, so only the set-user-id
    // bit can raise them again.
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0)
      execve(bin.c_str(), argv.data(), envp.data());
    // Reached when an id change or execve failed. _exit leaves without flushing the stdio buffers
    // copied from the parent, and 127 differs from the helper's own 0, 1 and 2.
    _exit(127);
  }
  // While the parent held the write end open, the read loop below would never see the end of the
  // stream.
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the read loop, so a child that writes more than the pipe holds is not
  // stuck.
  waitpid(pid, &status, 0);
  if (err) *err = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Replaces the file's text and sets owner and mode explicitly, so the result depends neither on
// the umask nor on what an earlier step left there.
void writeRootFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path) << text;
  ASSERT_EQ(0, chown(path.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(path.c_str(), mode));
}

}  // namespace

// The installed helper is set-user-id root and runnable by the daemon's
// group: only the daemon user of the root configuration file gets a drive.
TEST(RootGateSetUid, ServesTheConfiguredDaemonUserOnly) {
  if (!canMknod()) GTEST_SKIP() << "needs root to install a set-user-id copy";
  const struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  const uid_t daemonUid = nobody->pw_uid;
  const gid_t daemonGid = nobody->pw_gid;
  // Another user, started in the daemon's group as a member would be.
  const struct passwd* other = getpwnam("daemon");
  if (!other) GTEST_SKIP() << "no user daemon here";
  const uid_t member = other->pw_uid;
  const std::string memberName = other->pw_name;

  TempTree t;
  // mkdtemp makes the directory with mode 0700, and the unprivileged users could not reach the
  // helper inside it.
  ASSERT_EQ(0, chmod(t.dir.c_str(), 0755));
  const std::string gate = t.dir + "/VERavezEziv";
  ASSERT_EQ(0, std::system(("cp '" ROOTGATE_SUID_BIN "' '" + gate + "'").c_str()));
  ASSERT_EQ(0, chown(gate.c_str(), 0, 0));
  // The mode is set after the owner because chown clears the set-user-id bit of an executable on
  // Linux.
  ASSERT_EQ(0, chmod(gate.c_str(), 04755));
  const std::string sr = t.dir + "/sr0";
  ASSERT_EQ(0, mknod(sr.c_str(), S_IFBLK | 0000, makedev(11, 0)));
  // Returns the node to an owner and mode that no accepted call leaves behind, so each step starts
  // from a known state.
  auto resetNode = [&] {
    ASSERT_EQ(0, chown(sr.c_str(), 1234, 1234));
    ASSERT_EQ(0, chmod(sr.c_str(), 0));
  };
  resetNode();

  const std::string configRoot = ROOTGATE_SUID_CONFIG_ROOT;
  const std::string confDir = configRoot.substr(0, configRoot.rfind('/'));
  // The result is not looked at because the directory may already exist; if it could not be made,
  // the chmod that follows fails the test.
  mkdir(confDir.c_str(), 0755);
  ASSERT_EQ(0, chmod(confDir.c_str(), 0755));
  writeRootFile(configRoot, "user = nobody\ngroup = nogroup\n");
  // A file of the caller's choosing, which the elevated helper must ignore.
  const std::string decoy = t.dir + "/decoy-root";
  writeRootFile(decoy, "user = " + memberName + "\n");
  // Both overrides are passed on purpose. The decoy names the other user, so if the elevated
  // helper believed it, the first refusal expected below would not come.
  const std::vector<std::string> env = {"VD_HELPER_CONFIG_ROOT=" + decoy,
                                        "VERAVEZEZIV_ROOT=" + t.dir};

  struct stat st;
  std::string err;
  // Another member of the group is refused and nothing changes.
  EXPECT_EQ(1, runAsUser(member, daemonGid, gate,
                         {"-prepareDevice", "dev=" + sr, "uid=" + std::to_string(member)}, env,
                         &err));
  // The member asks for its own uid, so the refusal comes from the daemon user check and not from
  // the comparison in prepareDevice. The path in the message shows which file was read.
  EXPECT_NE(err.find("refused: uid " + std::to_string(member) +
                     " is not the daemon user \"nobody\" of " + configRoot),
            std::string::npos)
      << err;
  ASSERT_EQ(0, stat(sr.c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid);
  EXPECT_EQ(0u, st.st_mode & 0777);

  // The daemon user gets the drive.
  EXPECT_EQ(0, runAsUser(daemonUid, daemonGid, gate,
                         {"-prepareDevice", "dev=" + sr, "uid=" + std::to_string(daemonUid)}, env,
                         &err))
      << err;
  ASSERT_EQ(0, stat(sr.c_str(), &st));
  EXPECT_EQ(daemonUid, st.st_uid);
  // The exact mode also shows that no set-id or group bits came along.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  resetNode();

  // A root file that others may write is not believed.
  writeRootFile(configRoot, "user = nobody\n", 0666);
  // The same call succeeded above; only the file's mode 0666 differs, so that alone must cause the
  // refusal.
  EXPECT_EQ(1, runAsUser(daemonUid, daemonGid, gate,
                         {"-prepareDevice", "dev=" + sr, "uid=" + std::to_string(daemonUid)}, env,
                         &err));
  EXPECT_NE(err.find("is not a file of root's alone"), std::string::npos) << err;
  ASSERT_EQ(0, stat(sr.c_str(), &st));
  EXPECT_EQ(1234u, st.st_uid);

  // Listing stays open to every caller.
  writeRootFile(configRoot, "user = nobody\n");
  // The member who was refused a drive may still list. Only the status is checked, because the
  // elevated helper ignores the test tree and reads the machine's own /proc and /sys.
  EXPECT_EQ(0, runAsUser(member, daemonGid, gate, {"-listIDEDevices"}, env, &err)) << err;
  // This file lies at the path fixed for the helper, which TempTree does not clean up by itself.
  unlink(configRoot.c_str());
}
