#include "RootGate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vd::rootgate;

namespace {

struct TempTree {
  std::string dir;
  TempTree() {
    char tmpl[] = "/tmp/rootgateXXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~TempTree() { std::system(("rm -rf '" + dir + "'").c_str()); }
  void write(const std::string& rel, const std::string& text) {
    std::string path = dir + "/" + rel;
    std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    std::ofstream(path) << text;
  }
  void link(const std::string& target, const std::string& rel) {
    std::string path = dir + "/" + rel;
    std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
  }
  SystemRoots roots() const { return {dir + "/proc", dir + "/sys"}; }
};

// Runs the program with the environment override; returns exit status and
// captures standard output.
int runGate(const std::vector<std::string>& args, const std::string& root, std::string* out = nullptr) {
  std::string cmd = "VERAVEZEZIV_ROOT='" + root + "' '" ROOTGATE_BIN "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string text;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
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
  t.link("../../../bus/scsi/drivers/sr", "sys/block/sr1/device/driver");
  t.write("sys/block/sr0/device/type", "5\n");
  t.write("sys/block/sr10/device/type", "5\n");
  t.write("sys/block/sr2/device/type", "0\n");  // not a CD/DVD
  t.write("sys/block/sda/device/type", "0\n");
  t.write("sys/block/srx/device/type", "5\n");

  std::vector<std::string> expected = {
      "/dev/hda disk ide-disk", "/dev/hdc cdrom ide-cdrom", "/dev/sr0 cdrom sr",
      "/dev/sr1 cdrom sr", "/dev/sr10 cdrom sr"};
  EXPECT_EQ(expected, listIDEDevices(t.roots()));

  std::string out;
  EXPECT_EQ(0, runGate({"-listIDEDevices"}, t.dir, &out));
  std::string joined;
  for (auto& l : expected) joined += l + "\n";
  EXPECT_EQ(joined, out);
}

TEST(RootGateList, EmptySystemListsNothing) {
  TempTree t;
  EXPECT_TRUE(listIDEDevices(t.roots()).empty());
}

TEST(RootGateArgs, StrictParsing) {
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
  ASSERT_EQ(0, mknod(sr.c_str(), S_IFBLK | 0000, makedev(11, 0)));
  ASSERT_EQ(0, mknod(loop.c_str(), S_IFBLK | 0000, makedev(7, 0)));
  ASSERT_EQ(0, chown(sr.c_str(), 1234, 1234));
  std::string link = t.dir + "/cdrom";
  ASSERT_EQ(0, symlink(sr.c_str(), link.c_str()));
  std::string plain = t.dir + "/image.iso";
  t.write("image.iso", "data");
  std::string chr = t.dir + "/chr";
  ASSERT_EQ(0, mknod(chr.c_str(), S_IFCHR | 0600, makedev(11, 0)));

  std::string me = "uid=" + std::to_string(getuid());
  // Refusals: another user, non-block, non-optical, missing.
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + sr, "uid=" + std::to_string(getuid() + 1)}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + plain, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + chr, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + loop, me}, t.dir));
  EXPECT_EQ(1, runGate({"-prepareDevice", "dev=" + t.dir + "/none", me}, t.dir));
  EXPECT_EQ(2, runGate({"-prepareDevice", "dev=" + sr, me + "x"}, t.dir));
  EXPECT_EQ(2, runGate({"-prepareDevice", "dev=" + sr}, t.dir));
  EXPECT_EQ(2, runGate({"-listIDEDevices", "extra"}, t.dir));
  EXPECT_EQ(2, runGate({}, t.dir));
  struct stat st;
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
  EXPECT_EQ(0600u, st.st_mode & 07777);
  struct stat lst;
  ASSERT_EQ(0, lstat(link.c_str(), &lst));
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}
