// A small ISO 9660 reader for the disc images of the farm: volume descriptors,
// directories with Rock Ridge (NM) and Joliet names, file extents.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vd::sim {

struct IsoEntry {
  std::string name;        // Rock Ridge name, else Joliet name, else ISO name without ";1"
  bool dir = false;
  long extent = 0;         // absolute LBA
  long long size = 0;
};

class IsoImage {
public:
  // Opens the volume whose descriptors start at sessionStart + 16 in the image file;
  // a farm's disc image (farmFile) is never opened through a symbolic link.
  static std::optional<IsoImage> open(const std::string& imagePath, long sessionStart, bool farmFile = false);
  ~IsoImage();
  IsoImage(IsoImage&& o) noexcept;
  IsoImage(const IsoImage&) = delete;

  std::string preparer() const { return preparer_; }   // trailing blanks removed
  std::string volumeId() const { return volumeId_; }
  long volumeSpace() const { return volumeSpace_; }
  std::vector<IsoEntry> list(const IsoEntry& dir) const;
  IsoEntry root() const { return root_; }
  // Finds a path ("a/b/c") below the root.
  std::optional<IsoEntry> lookup(const std::string& path) const;
  int fd() const { return fd_; }

private:
  IsoImage() = default;
  int fd_ = -1;
  IsoEntry root_;
  bool joliet_ = false;
  std::string preparer_, volumeId_;
  long volumeSpace_ = 0;
};

// Reads the preparer field of the primary volume descriptor at sessionStart + 16.
std::optional<std::string> readPreparer(const std::string& imagePath, long sessionStart, bool farmFile = false);

}  // namespace vd::sim
