// VERavezEziv: the small root helper of the daemon. It lists the IDE (and
// sr) optical drives and hands an optical block device to the calling user.
// It runs set-user-id root, so everything it is given is checked here.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace vd::rootgate {

// Where the system's drive lists live. Tests point them into a temp tree;
// the program honours an override only when it runs without elevated ids.
struct SystemRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
};

// "/dev/hdX MEDIA DRIVER" for every /proc/ide/hd? entry that has a media
// file, then "/dev/srN cdrom DRIVER" for every sr device whose SCSI type
// is 5 (CD/DVD).
std::vector<std::string> listIDEDevices(const SystemRoots& roots);

// Strict decimal number: digits only, no sign, no blanks, no trailing text,
// at most `max`. Returns false on anything else.
bool parseDecimal(const std::string& text, unsigned long max, unsigned long& value);

struct PrepareRequest {
  std::string device;
  uid_t uid = 0;
};

// Parses exactly the two arguments "dev=PATH" and "uid=N" (in this order).
// PATH must be absolute. Returns an error text or "" on success.
std::string parsePrepareArgs(const std::vector<std::string>& args, PrepareRequest& out);

// True when MAJ:MIN names a whole CD/DVD drive: the SCSI CD-ROM major 11,
// an IDE unit whose /proc/ide media is "cdrom", or a block device whose
// sysfs SCSI type is 5.
bool isOpticalDevice(unsigned major, unsigned minor, const SystemRoots& roots);

// Gives the block device to `req.uid` and makes it readable and writable
// by its owner. Refuses any uid other than `callerUid` and anything but an
// optical block device. Returns "" on success, else the reason.
std::string prepareDevice(const PrepareRequest& req, uid_t callerUid, const SystemRoots& roots);

// The program: argv as given, returns the exit status. `configRoot` is the
// built-in path of the daemon's root configuration file, which names the
// one user (besides root) that -prepareDevice serves.
int rootGateMain(int argc, char** argv, const char* configRoot);

}  // namespace vd::rootgate
