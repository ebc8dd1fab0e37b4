/*
 * Parses ISO 9660 volumes inside disc image files into entries that carry a name, an extent and a
 * size. IsoImage::open walks the volume descriptors of one session, then picks the primary or the
 * Joliet tree as the root. From there list turns the raw records of a directory into entries
 * through entryFrom, and lookup descends one path component at a time by calling list. The object
 * owns one descriptor that list reads with pread, so no file position is shared between calls.
 */
#include "Iso.h"

#include "Farm.h"

#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace vd::sim {

// ISO 9660 stores its 32-bit numbers little-endian first and big-endian after, and this reads the
// first half. The top byte is widened before the shift, so 0x80000000 does not overflow an int.
static long le32(const unsigned char* p) { return long(p[0] | (p[1] << 8) | (p[2] << 16) | ((unsigned long)p[3] << 24)); }

static std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

IsoImage::~IsoImage() {
  if (fd_ >= 0) close(fd_);
}

IsoImage::IsoImage(IsoImage&& o) noexcept
    : fd_(o.fd_), root_(o.root_), joliet_(o.joliet_), preparer_(o.preparer_), volumeId_(o.volumeId_),
      volumeSpace_(o.volumeSpace_) {
  // The descriptor now belongs to the new object; without this both destructors would close it.
  o.fd_ = -1;
}

static IsoEntry entryFrom(const unsigned char* r, bool joliet) {
  IsoEntry e;
  e.extent = le32(r + 2);
  e.size = le32(r + 10);
  e.dir = (r[25] & 2) != 0;
  int nameLen = r[32];
  const unsigned char* name = r + 33;
  if (joliet) {
    for (int i = 0; i + 1 < nameLen; i += 2) {
      // Joliet names are big-endian 16-bit units, turned into UTF-8 here: 00 E9 becomes C3 A9.
      unsigned c = (name[i] << 8) | name[i + 1];
      if (c < 0x80) e.name += char(c);
      else if (c < 0x800) { e.name += char(0xC0 | (c >> 6)); e.name += char(0x80 | (c & 0x3F)); }
      else { e.name += char(0xE0 | (c >> 12)); e.name += char(0x80 | ((c >> 6) & 0x3F)); e.name += char(0x80 | (c & 0x3F)); }
    }
  } else {
    e.name.assign(reinterpret_cast<const char*>(name), size_t(nameLen));
  }
  // The version suffix goes first, then a file's empty extension: "README.;1" becomes "README."
  // and then "README".
  size_t semi = e.name.find(';');
  if (semi != std::string::npos) e.name.resize(semi);
  if (!e.dir && !e.name.empty() && e.name.back() == '.') e.name.pop_back();
  // Rock Ridge NM entries in the system use area.
  int suStart = 33 + nameLen + ((nameLen & 1) == 0 ? 1 : 0);
  int len = r[0];
  std::string rr;
  bool haveRR = false;
  // Each entry holds a two-byte signature, its length and a version. A length below 4 would stall
  // the walk, so it ends there.
  for (int p = suStart; p + 4 <= len;) {
    int l = r[p + 2];
    if (l < 4 || p + l > len) break;
    if (r[p] == 'N' && r[p + 1] == 'M' && l >= 5) {
      int flags = r[p + 4];
      // Flags 2 and 4 stand for "." and ".." and carry no name; a long name is joined from several
      // NM entries.
      if (!(flags & 0x06)) rr.append(reinterpret_cast<const char*>(r + p + 5), size_t(l - 5));
      haveRR = true;
    }
    p += l;
  }
  if (haveRR && !rr.empty()) e.name = rr;
  return e;
}

std::optional<IsoImage> IsoImage::open(const std::string& imagePath, long sessionStart, bool farmFile) {
  IsoImage img;
  img.fd_ = farmFile ? openFarmFile(imagePath, O_RDONLY) : ::open(imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (img.fd_ < 0) return std::nullopt;
  unsigned char vd[2048];
  bool havePvd = false;
  IsoEntry jolietRoot;
  bool haveJoliet = false;
  // Descriptors start at the session's sector 16. Type 255 ends the set, and 32 sectors bound the
  // scan when no terminator appears.
  for (long s = sessionStart + 16; s < sessionStart + 16 + 32; ++s) {
    if (pread(img.fd_, vd, sizeof vd, off_t(s) * 2048) != (ssize_t)sizeof vd) break;
    if (memcmp(vd + 1, "CD001", 5) != 0) break;
    if (vd[0] == 255) break;
    if (vd[0] == 1 && !havePvd) {
      havePvd = true;
      img.root_ = entryFrom(vd + 156, false);
      img.root_.dir = true;
      img.preparer_ = trimRight(std::string(reinterpret_cast<char*>(vd + 446), 128));
      img.volumeId_ = trimRight(std::string(reinterpret_cast<char*>(vd + 40), 32));
      img.volumeSpace_ = le32(vd + 80);
    } else if (vd[0] == 2 && vd[88] == '%' && vd[89] == '/' && (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
      jolietRoot = entryFrom(vd + 156, true);
      jolietRoot.dir = true;
      haveJoliet = true;
    }
  }
  if (!havePvd) return std::nullopt;
  // Prefer Rock Ridge names from the primary tree; use Joliet when the primary tree has none.
  auto top = img.list(img.root_);
  bool rr = false;
  {
    unsigned char sec[2048];
    if (pread(img.fd_, sec, sizeof sec, off_t(img.root_.extent) * 2048) == (ssize_t)sizeof sec) {
      // The root's first record is ".", whose one-byte name puts its system use area at 33 + 1 =
      // 34.
      int l = sec[0];
      for (int p = 34; p + 4 <= l; ++p)
        if ((sec[p] == 'S' && sec[p + 1] == 'P') || (sec[p] == 'R' && sec[p + 1] == 'R')) rr = true;
    }
  }
  if (!rr && haveJoliet) {
    img.root_ = jolietRoot;
    img.joliet_ = true;
  }
  (void)top;
  return img;
}

std::vector<IsoEntry> IsoImage::list(const IsoEntry& dir) const {
  std::vector<IsoEntry> out;
  long long left = dir.size;
  long sector = dir.extent;
  std::vector<unsigned char> buf(2048);
  while (left > 0) {
    if (pread(fd_, buf.data(), 2048, off_t(sector) * 2048) != 2048) break;
    for (int p = 0; p < 2048;) {
      int len = buf[size_t(p)];
      // Records do not cross sectors, so a zero length means that the rest of this sector is
      // unused.
      if (len == 0) break;
      if (p + len > 2048) break;
      const unsigned char* r = buf.data() + p;
      int nameLen = r[32];
      bool dot = nameLen == 1 && (r[33] == 0 || r[33] == 1);
      if (!dot) out.push_back(entryFrom(r, joliet_));
      p += len;
    }
    left -= 2048;
    ++sector;
  }
  return out;
}

// An exact name wins over one differing in case, and an empty path yields the root.
std::optional<IsoEntry> IsoImage::lookup(const std::string& path) const {
  IsoEntry cur = root_;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (part.empty() || part == ".") continue;
    auto entries = list(cur);
    const IsoEntry* hit = nullptr;
    for (const auto& e : entries)
      if (e.name == part) hit = &e;
    if (!hit)
      for (const auto& e : entries)
        if (strcasecmp(e.name.c_str(), part.c_str()) == 0) hit = &e;
    if (!hit) return std::nullopt;
    cur = *hit;
  }
  return cur;
}

std::optional<std::string> readPreparer(const std::string& imagePath, long sessionStart, bool farmFile) {
  auto img = IsoImage::open(imagePath, sessionStart, farmFile);
  if (!img) return std::nullopt;
  return img->preparer();
}

}  // namespace vd::sim
