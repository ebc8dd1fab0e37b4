// ZODuvirud, the verify tool: compares a written disc (read from its raw
// device, or from an image file standing in for one) with its source, and
// reads the preparer of an ISO 9660 volume.
//
//   ZODuvirud [maxSpeed=N] SOURCE TARGET
//   ZODuvirud -readISOHeader SECTOR DEVICE
//
// SOURCE is a directory (compared file by file with the ISO 9660 tree of
// the last session on TARGET), an image file (compared byte by byte with
// the last session) or a reader's block device (its ISO volume compared
// with TARGET from sector 0). Only the data written is read, no padding.
// Output: "N MB, R KB/s" progress lines, "error: ..." lines for every
// difference, a closing summary line; exit 0 when everything matched.
// The tool stops when the file "/tmp/ZKTcancel-<pid>" appears.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vd::verify {

constexpr int kSector = 2048;

// Reads whole sectors by absolute sector number from a device or file.
class Disc {
 public:
  explicit Disc(const std::string& path);  // throws std::runtime_error
  // Takes over an open descriptor.
  Disc(int fd, const std::string& path);
  ~Disc();
  Disc(const Disc&) = delete;
  Disc& operator=(const Disc&) = delete;

  // Reads `length` bytes at byte offset `offset`; returns bytes read
  // (short at the end of the medium).
  long read(uint64_t offset, void* buffer, size_t length) const;
  bool isBlockDevice() const { return block_; }
  uint64_t size() const { return size_; }  // bytes, 0 when unknown
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool block_ = false;
  uint64_t size_ = 0;
};

struct VolumeInfo {
  bool valid = false;
  uint32_t spaceSize = 0;  // sectors (absolute end for a later session)
  std::string preparer;
  uint32_t rootExtent = 0;
  uint32_t rootSize = 0;
};

// The primary volume descriptor of the volume that starts at `session`.
VolumeInfo readVolume(const Disc& disc, uint32_t session);

// The start sector of the last session: the drive's answer for a CD block
// device, else the chain of ISO volumes found one after the other.
uint32_t lastSession(const Disc& disc);

// Strict decimal number, digits only.
bool parseNumber(const std::string& text, uint64_t max, uint64_t& value);

// Where the comparison writes its lines, and how it learns of a cancel.
struct Reporter {
  std::function<void(const std::string&)> line;
  std::function<bool()> cancelled;
};

struct Result {
  int errors = 0;
  bool cancelled = false;
  uint64_t bytes = 0;
};

Result compareImage(const std::string& source, const Disc& target, Reporter& out);
Result compareDevice(const Disc& source, const Disc& target, Reporter& out);
Result compareTree(const std::string& source, const Disc& target, Reporter& out);

// The tool may be installed set-user-id root so that it can read the
// drives. With raised rights it opens only CD/DVD block devices as root;
// then it drops to the caller's ids for good, and every other path
// (source trees, image files, non-optical targets) is opened as the caller.
// Returns null when `path` is no optical block device (or with no raised
// rights); throws when it is one but cannot be opened.
std::unique_ptr<Disc> openOpticalAsRoot(const std::string& path);
bool dropPrivileges();

int verifyMain(int argc, char** argv);

}  // namespace vd::verify
