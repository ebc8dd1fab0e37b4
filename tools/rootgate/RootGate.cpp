/*
 * Lists optical and IDE drives from the proc and sysfs trees, and hands one optical block device
 * to the user who started the program. rootGateMain picks the action; for a handover it parses the
 * arguments, asks helper::checkCaller about the real uid, and then lets prepareDevice check and
 * change the node. Errors pass upwards as text, with an empty string for success. The tree
 * locations travel in a SystemRoots value, so the same code runs on a test tree.
 */
#include "RootGate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "DaemonUser.h"
#include "runtime/Files.h"

namespace vd::rootgate {

namespace {

// First blank-separated word of a small text file, "" when unreadable.
std::string firstWord(const std::string& path) {
  // Takes "ide-cdrom" from "ide-cdrom version 4.61". An empty file gives "" just like a missing
  // one, so callers cannot tell the two apart.
  std::ifstream in(path);
  if (!in) return "";
  std::string word;
  in >> word;
  return word;
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, which matters because the entries of /sys/dev/block are links to
  // device directories.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The block major of each IDE interface; each carries two units (minor 0
// and 64) named hda, hdb, hdc, ...
constexpr unsigned kIdeMajors[] = {3, 22, 33, 34, 56, 57, 88, 89, 90, 91};

}  // namespace

std::vector<std::string> listIDEDevices(const SystemRoots& roots) {
  std::vector<std::string> lines;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    std::string dir = roots.proc + "/ide/hd" + letter;
    std::string media = firstWord(dir + "/media");
    if (media.empty()) continue;
    std::string driver = firstWord(dir + "/driver");
    if (driver.empty()) driver = "unknown";
    lines.push_back(std::string("/dev/hd") + letter + " " + media + " " + driver);
  }

  // Sorted as numbers, not as names, so that sr2 comes before sr10.
  std::vector<unsigned long> srNumbers;
  std::vector<std::string> blockNames;
  try {
    blockNames = vd::listDirectory(roots.sys + "/block");
  } catch (const vd::FileError&) {
    // No block devices listed: no SCSI drives.
  }
  for (const std::string& name : blockNames) {
    unsigned long n;
    // parseDecimal rejects names such as "srx" that merely begin with the two letters.
    if (name.size() > 2 && name.compare(0, 2, "sr") == 0 && parseDecimal(name.substr(2), 255, n))
      srNumbers.push_back(n);
  }
  std::sort(srNumbers.begin(), srNumbers.end());
  for (unsigned long n : srNumbers) {
    std::string dev = roots.sys + "/block/sr" + std::to_string(n) + "/device";
    if (firstWord(dev + "/type") != "5") continue;
    std::string driver = "sr";
    char target[PATH_MAX];
    // readlink adds no terminating NUL, so one byte of the buffer is kept back for it.
    ssize_t len = readlink((dev + "/driver").c_str(), target, sizeof target - 1);
    if (len > 0) {
      target[len] = 0;
      const char* slash = strrchr(target, '/');
      // The link target "../../../bus/scsi/drivers/sr" gives the driver name "sr". A drive without
      // a readable link keeps the default.
      std::string base = slash ? slash + 1 : target;
      if (!base.empty()) driver = base;
    }
    lines.push_back("/dev/sr" + std::to_string(n) + " cdrom " + driver);
  }
  return lines;
}

bool parseDecimal(const std::string& text, unsigned long max, unsigned long& value) {
  // Ten digits are enough for the largest 32-bit value, 4294967295, and where unsigned long has 64
  // bits they cannot overflow v.
  if (text.empty() || text.size() > 10) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  // Written only on success; after a refusal the caller's variable is as it was.
  value = v;
  return true;
}

std::string parsePrepareArgs(const std::vector<std::string>& args, PrepareRequest& out) {
  if (args.size() != 2) return "expected dev=DEVICE uid=UID";
  const std::string& dev = args[0];
  const std::string& uid = args[1];
  // A string shorter than four characters simply compares unequal, so substr(4) is reached only
  // once the prefix is there.
  if (dev.compare(0, 4, "dev=") != 0) return "expected dev=DEVICE";
  std::string path = dev.substr(4);
  // An embedded NUL would make open() see a shorter path than the one checked here.
  if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX ||
      path.find('\0') != std::string::npos)
    return "invalid device path";
  if (uid.compare(0, 4, "uid=") != 0) return "expected uid=UID";
  unsigned long n;
  // uid_t is 32 bits; (uid_t)-1 means "no change" to chown and is refused.
  if (!parseDecimal(uid.substr(4), 4294967294UL, n)) return "invalid uid";
  // The request is filled in only after both arguments have passed.
  out.device = path;
  out.uid = static_cast<uid_t>(n);
  return "";
}

bool isOpticalDevice(unsigned major, unsigned minor, const SystemRoots& roots) {
  std::string sysdev = roots.sys + "/dev/block/" + std::to_string(major) + ":" +
                       std::to_string(minor);
  if (isDirectory(sysdev)) {
    // A partition is never a drive; a whole device says its SCSI type.
    if (exists(sysdev + "/partition")) return false;
    std::string type = firstWord(sysdev + "/device/type");
    // A type found in sysfs is final, even against the major number: 11:3 with type 0 is no drive.
    // Without a type the rules by major below decide.
    if (!type.empty()) return type == "5";
  }
  if (major == 11) return true;  // SCSI CD-ROM (sr)
  for (unsigned i = 0; i < sizeof kIdeMajors / sizeof kIdeMajors[0]; ++i) {
    if (kIdeMajors[i] != major) continue;
    // Only minors 0 and 64 are whole units. 1 fails the remainder test; 128 passes it but is above
    // 64.
    if (minor % 64 != 0 || minor > 64) return false;  // partitions
    // Major 22 has index 1, so minor 0 gives 'a' + 2 = 'c' (hdc) and minor 64 gives hdd. The order
    // of kIdeMajors therefore fixes the letters.
    char letter = static_cast<char>('a' + 2 * i + minor / 64);
    std::string media = firstWord(roots.proc + "/ide/hd" + letter + "/media");
    return media == "cdrom";
  }
  return false;
}

std::string prepareDevice(const PrepareRequest& req, uid_t callerUid, const SystemRoots& roots) {
  if (req.uid != callerUid) return "uid " + std::to_string(req.uid) + " is not the caller's";
  // O_PATH: look at the node without opening the drive (no tray movement,
  // no driver open); the descriptor pins the inode we check and change.
  int fd = open(req.device.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return req.device + ": " + strerror(errno);
  struct stat st;
  std::string error;
  if (fstat(fd, &st) != 0) {
    error = req.device + ": " + strerror(errno);
  } else if (!S_ISBLK(st.st_mode)) {
    error = req.device + " is not a block device";
  } else if (!isOpticalDevice(major(st.st_rdev), minor(st.st_rdev), roots)) {
    error = req.device + " is not a CD/DVD drive";
  } else if (fchownat(fd, "", req.uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    error = std::string("chown ") + req.device + ": " + strerror(errno);
  } else {
    // fchmod refuses an O_PATH descriptor, so the mode is set through its /proc link. That leads
    // to the inode already checked, whatever the device path names by now.
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    // Group and other permissions stay, the owner gains read and write, and the set-id bits go:
    // 0000 becomes 0600, and 04060 becomes 0660.
    mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) |
                  S_IRUSR | S_IWUSR;
    if (chmod(self.c_str(), mode) != 0)
      error = std::string("chmod ") + req.device + ": " + strerror(errno);
  }
  close(fd);
  return error;
}

namespace {

void usage() {
  fprintf(stderr,
          "usage: VERavezEziv -listIDEDevices\n"
          "       VERavezEziv -prepareDevice dev=DEVICE uid=UID\n");
}

// The list roots may be moved (for tests) only by a caller that has no
// rights beyond its own: never under set-user-id or set-group-id.
SystemRoots rootsFromEnvironment() {
  SystemRoots roots;
  if (getuid() != geteuid() || getgid() != getegid()) return roots;
  if (const char* root = getenv("VERAVEZEZIV_ROOT")) {
    // A relative or empty override is ignored and the defaults stay.
    if (root[0] == '/') {
      roots.proc = std::string(root) + "/proc";
      roots.sys = std::string(root) + "/sys";
    }
  }
  return roots;
}

}  // namespace

// Exit status 2 means a malformed command line, 1 a refused or failed handover, and 0 success.
int rootGateMain(int argc, char** argv, const char* configRoot) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string action = argv[1];
  SystemRoots roots = rootsFromEnvironment();
  // An extra argument after the action fails this test and ends in the usage text below.
  if (action == "-listIDEDevices" && argc == 2) {
    for (const std::string& line : listIDEDevices(roots)) printf("%s\n", line.c_str());
    return 0;
  }
  if (action == "-prepareDevice") {
    std::vector<std::string> args(argv + 2, argv + argc);
    PrepareRequest req;
    // Parsing comes before the caller check, so malformed arguments give status 2 whoever calls.
    std::string error = parsePrepareArgs(args, req);
    if (!error.empty()) {
      fprintf(stderr, "VERavezEziv: %s\n", error.c_str());
      usage();
      return 2;
    }
    // Only the daemon's own user (and root) may have a drive handed over.
    error = helper::checkCaller(getuid(), helper::configRootPath(configRoot));
    // getuid() is the real uid, which under set-user-id still names the user who started the
    // program, not root.
    if (error.empty()) error = prepareDevice(req, getuid(), roots);
    if (!error.empty()) {
      fprintf(stderr, "VERavezEziv: refused: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  usage();
  return 2;
}

}  // namespace vd::rootgate
