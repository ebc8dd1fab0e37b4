/*
 * Checks a disc, or an image file in its place, byte by byte against a directory tree, an image
 * file or another disc, and can also print the preparer ID of a volume. verifyMain opens both
 * paths through Opener, which takes optical devices before dropPrivileges runs and the rest
 * afterwards, then picks the comparison by the file type of the source. Images and trees are
 * compared with the last session that lastSession finds on the target, while a source device is
 * compared from sector 0. The comparisons read through Disc, print through the Reporter, share one
 * Progress for the byte count, and hand back a Result that verifyMain turns into the last line and
 * the exit code.
 */
#include "Verify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include "RootGate.h"
#include "runtime/Files.h"

#include <cdio/bytesex.h>
#include <cdio/iso9660.h>

namespace vd::verify {

// ---------------------------------------------------------------- Disc

Disc::Disc(const std::string& path)
    : Disc(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path) {}

// Takes ownership of the descriptor. A negative one is reported through errno, so nothing may
// change errno between the failed open and this check. When this constructor throws, the
// destructor does not run, which is why the failing paths below close fd_ themselves.
Disc::Disc(int fd, const std::string& path) : fd_(fd) {
  if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    close(fd_);
    throw std::runtime_error("cannot stat " + path);
  }
  block_ = S_ISBLK(st.st_mode);
  if (block_) {
    uint64_t bytes = 0;
    if (ioctl(fd_, BLKGETSIZE64, &bytes) == 0) size_ = bytes;
  } else if (S_ISREG(st.st_mode)) {
    size_ = static_cast<uint64_t>(st.st_size);
  } else {
    close(fd_);
    fd_ = -1;
    throw std::runtime_error(path + " is neither a device nor a file");
  }
  // Reads should block normally once opened (O_NONBLOCK only spares the
  // tray of a drive).
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
}

Disc::~Disc() {
  if (fd_ >= 0) close(fd_);
}

// Collects short reads until length is reached. The end of the data and a read error both show up
// as a count smaller than length, not as a negative value, so callers must compare the result with
// what they asked for.
long Disc::read(uint64_t offset, void* buffer, size_t length) const {
  size_t done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < length) {
    ssize_t n = pread(fd_, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

// ------------------------------------------------------- volume reading

bool parseNumber(const std::string& text, uint64_t max, uint64_t& value) {
  // Nineteen digits give at most 9999999999999999999, which still fits in 64 bits, so the loop
  // cannot overflow and max can be tested afterwards. On failure value is left as it was.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

namespace {

bool readSector(const Disc& disc, uint64_t sector, unsigned char* buf) {
  return disc.read(sector * kSector, buf, kSector) == kSector;
}

bool isDescriptor(const unsigned char* buf, int type) {
  return buf[0] == type && memcmp(buf + 1, ISO_STANDARD_ID, 5) == 0;
}

// Takes over a malloc'ed string from libcdio and frees it after copying; null becomes an empty
// string.
std::string takeText(char* text) {
  std::string s = text ? text : "";
  free(text);
  return s;
}

}  // namespace

VolumeInfo readVolume(const Disc& disc, uint32_t session) {
  VolumeInfo info;
  unsigned char buf[kSector];
  // The sum is made in 64 bits: verifyMain lets through sectors up to 0xFFFFFFF0, and adding 16 to
  // that would wrap to 0 in 32 bits.
  if (!readSector(disc, uint64_t(session) + 16, buf) || !isDescriptor(buf, ISO_VD_PRIMARY))
    return info;
  const auto* pvd = reinterpret_cast<const iso9660_pvd_t*>(buf);
  info.valid = true;
  info.spaceSize = static_cast<uint32_t>(iso9660_get_pvd_space_size(pvd));
  info.preparer = takeText(iso9660_get_preparer_id(pvd));
  info.rootExtent = static_cast<uint32_t>(iso9660_get_root_lsn(pvd));
  info.rootSize = from_733(pvd->root_directory_record.size);
  return info;
}

// Returns the start sector of the last session. A drive is asked first; if it gives no usable
// answer, or the target is a file, the volumes are followed by reading. The result is 0 when there
// is no volume at the start or the size is unknown, since the search would then have no end to
// stop at.
uint32_t lastSession(const Disc& disc) {
  if (disc.isBlockDevice()) {
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    if (ioctl(disc.fd(), CDROMMULTISESSION, &ms) == 0 && ms.addr.lba >= 0)
      return static_cast<uint32_t>(ms.addr.lba);
  }
  // Follow the volumes: each later session starts after the end of the
  // one before and holds a volume descriptor 16 sectors after its start.
  uint32_t session = 0;
  VolumeInfo v = readVolume(disc, 0);
  if (!v.valid || disc.size() == 0) return 0;
  uint64_t sectors = disc.size() / kSector;
  constexpr int kChunk = 32;
  std::vector<unsigned char> buf(kChunk * kSector);
  uint64_t s = v.spaceSize;
  // Here s is the first candidate for a session start, and the buffer holds the sectors from s +
  // 16 on, so index i stands for a session starting at s + i. With a first volume of 1000 sectors
  // and a descriptor at sector 1166, s goes 1000, 1032, 1064, 1096, 1128; there i is 22 and the
  // start is 1150.
  while (s + 16 < sectors) {
    long n = disc.read((s + 16) * kSector, buf.data(), buf.size());
    int got = static_cast<int>(n / kSector);
    if (got <= 0) break;
    bool found = false;
    for (int i = 0; i < got; ++i) {
      if (!isDescriptor(&buf[size_t(i) * kSector], ISO_VD_PRIMARY)) continue;
      uint64_t start = s + i;
      VolumeInfo next = readVolume(disc, static_cast<uint32_t>(start));
      // A later session addresses its tree absolutely; an image stored
      // as a file inside a session would point back before its own start.
      if (next.valid && next.rootExtent > start + 16) {
        // The search goes on behind this session, so the last one found wins. For a start of 1150,
        // a volume size of 300 and one of 1450 both lead to sector 1450.
        session = static_cast<uint32_t>(start);
        // The volume size is the session's own size with some image
        // tools and the absolute end with others.
        s = next.spaceSize > start ? next.spaceSize : start + next.spaceSize;
        found = true;
        break;
      }
    }
    // Advances by the whole sectors actually read, so a short read skips nothing.
    if (!found) s += got;
  }
  return session;
}

// ------------------------------------------------------------ progress

namespace {

// Counts compared bytes and prints a line whenever the total enters a new megabyte. The rate is
// the average since construction, not the current speed.
class Progress {
 public:
  explicit Progress(Reporter& out) : out_(out), start_(std::chrono::steady_clock::now()) {}

  void add(uint64_t bytes) {
    bytes_ += bytes;
    uint64_t mb = bytes_ >> 20;
    // One call that passes several megabytes still prints a single line, with the latest total.
    if (mb > shownMB_) {
      shownMB_ = mb;
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      long rate = secs > 0.001 ? static_cast<long>(double(bytes_) / 1024.0 / secs) : 0;
      char line[64];
      snprintf(line, sizeof line, "%d MB, %ld KB/s", static_cast<int>(mb), rate);
      out_.line(line);
    }
  }
  uint64_t bytes() const { return bytes_; }

 private:
  Reporter& out_;
  std::chrono::steady_clock::time_point start_;
  uint64_t bytes_ = 0;
  uint64_t shownMB_ = 0;
};

// In bytes, unlike the constant of the same name inside lastSession, which counts sectors. It is a
// multiple of the 2048-byte sector, so full chunks keep the sector steps of compareStream aligned.
constexpr size_t kChunk = 64 * 1024;

// Compares `length` bytes of `source` (from its start) with the target
// from byte `targetOffset`. Reports the first difference of each 2048-byte
// sector as one error, at most `maxErrors` of them.
Result compareStream(int source, const Disc& target, uint64_t targetOffset, uint64_t length,
                     Reporter& out, Progress& progress, const std::string& what) {
  Result r;
  std::vector<unsigned char> a(kChunk), b(kChunk);
  uint64_t pos = 0;
  int shown = 0;
  while (pos < length) {
    if (out.cancelled()) {
      r.cancelled = true;
      break;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - pos));
    ssize_t n;
    do n = pread(source, a.data(), want, static_cast<off_t>(pos));
    while (n < 0 && errno == EINTR);
    // A source that ends before length counts as an error too, because pread then returns 0.
    if (n <= 0) {
      out.line("error: " + what + ": cannot read the source at byte " + std::to_string(pos));
      ++r.errors;
      break;
    }
    long m = target.read(targetOffset + pos, b.data(), static_cast<size_t>(n));
    if (m < n) {
      // Names the first target sector that could not be read in full: with targetOffset 0, pos
      // 131072 and 4096 bytes read, that is 135168 / 2048 = 66.
      out.line("error: " + what + ": the disc ends at sector " +
               std::to_string((targetOffset + pos + static_cast<uint64_t>(std::max(m, 0L))) / kSector));
      ++r.errors;
      break;
    }
    // Equal chunks cost one comparison; only a differing chunk is searched sector by sector.
    if (memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
      for (size_t s = 0; s < static_cast<size_t>(n); s += kSector) {
        size_t len = std::min<size_t>(kSector, static_cast<size_t>(n) - s);
        if (memcmp(&a[s], &b[s], len) == 0) continue;
        ++r.errors;
        // Only the first 20 differences are printed, but errors counts each differing sector.
        if (shown < 20) {
          // Needs no bound, because memcmp has just found a difference inside this sector. The
          // position printed is relative to the start of the source.
          size_t k = 0;
          while (a[s + k] == b[s + k]) ++k;
          out.line("error: " + what + ": differs at byte " + std::to_string(pos + s + k));
          ++shown;
        }
      }
    }
    pos += static_cast<uint64_t>(n);
    progress.add(static_cast<uint64_t>(n));
  }
  r.bytes = pos;
  return r;
}

// ----------------------------------------------------- ISO 9660 trees

struct IsoEntry {
  std::string name;      // as matched against the source
  bool directory = false;
  // Holds at least one pair once readDirectory has made the entry, and more when a file is split
  // over several records.
  std::vector<std::pair<uint32_t, uint32_t>> extents;  // sector, bytes
  uint64_t size() const {
    uint64_t s = 0;
    for (auto& e : extents) s += e.second;
    return s;
  }
  // Set when a source entry has claimed this one, so that two shortened names cannot both match
  // it.
  bool used = false;
};

// Decides which tree is read and how names compare: Rock and Joliet names must agree exactly at
// first, Plain ones without regard to case.
enum class Names { Rock, Joliet, Plain };

// Rock Ridge "NM" name of a directory record, "" when it has none.
std::string rockName(const iso9660_dir_t* rec) {
  const auto* p = reinterpret_cast<const unsigned char*>(rec);
  unsigned len = rec->length;
  unsigned nameLen = rec->filename.len;
  // The system use area follows 33 fixed bytes and the name, with a pad byte after a name of even
  // length so that it starts at an even offset: length 8 gives 42, length 11 gives 44.
  unsigned su = 33 + nameLen + ((nameLen % 2 == 0) ? 1 : 0);
  std::string name;
  while (su + 4 <= len) {
    unsigned elen = p[su + 2];
    // An entry shorter than its own 4-byte header could keep the loop on the spot, and one
    // reaching past the record would read foreign bytes.
    if (elen < 4 || su + elen > len) break;
    if (p[su] == 'N' && p[su + 1] == 'M' && elen >= 5) {
      unsigned flags = p[su + 4];
      // A name may be spread over several NM entries, so the parts are appended. The two masked
      // flags mark the current and parent directory, whose entries carry no name text.
      if (!(flags & 0x06)) name.append(reinterpret_cast<const char*>(p + su + 5), elen - 5);
    }
    su += elen;
  }
  return name;
}

// Looks in the "." record for an SP, PX or RR entry. As in rockName, the caller must have checked
// that the record lies inside its buffer.
bool hasRockRidge(const iso9660_dir_t* dot) {
  const auto* p = reinterpret_cast<const unsigned char*>(dot);
  unsigned len = dot->length;
  unsigned nameLen = dot->filename.len;
  unsigned su = 33 + nameLen + ((nameLen % 2 == 0) ? 1 : 0);
  while (su + 4 <= len) {
    unsigned elen = p[su + 2];
    if (elen < 4 || su + elen > len) break;
    if ((p[su] == 'S' && p[su + 1] == 'P') || (p[su] == 'P' && p[su + 1] == 'X') ||
        (p[su] == 'R' && p[su + 1] == 'R'))
      return true;
    su += elen;
  }
  return false;
}

// Turns big-endian 16-bit characters into UTF-8 and cuts off the version suffix. The bytes 00 E9
// give c = 0xE9, written as C3 A9; "a.txt;1" becomes "a.txt".
std::string jolietName(const char* raw, unsigned len) {
  std::string out;
  for (unsigned i = 0; i + 1 < len; i += 2) {
    unsigned c = (static_cast<unsigned char>(raw[i]) << 8) | static_cast<unsigned char>(raw[i + 1]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  size_t semi = out.rfind(';');
  if (semi != std::string::npos) out.erase(semi);
  return out;
}

std::string plainName(const char* raw, unsigned len) {
  // The name in the record has no terminator, while iso9660_name_translate expects a C string; the
  // copy supplies it.
  std::string in(raw, len);
  std::vector<char> buf(len + 2);
  iso9660_name_translate(in.c_str(), buf.data());
  return buf.data();
}

// Reads the records of one directory extent.
bool readDirectory(const Disc& disc, uint32_t extent, uint32_t size, Names names,
                   std::vector<IsoEntry>& entries, bool* rock = nullptr) {
  // Rounds up to whole sectors: a size of 2049 needs 2.
  uint32_t sectors = (size + kSector - 1) / kSector;
  std::vector<unsigned char> buf(size_t(sectors) * kSector);
  if (disc.read(uint64_t(extent) * kSector, buf.data(), buf.size()) != static_cast<long>(buf.size()))
    return false;
  size_t off = 0;
  // True while the previous record announced a further extent; the next record then extends the
  // last entry instead of starting a new one.
  bool continuing = false;
  while (off < size) {
    unsigned len = buf[off];
    if (len == 0) {  // records never cross a sector boundary
      // A zero length marks the unused rest of a sector, so reading resumes at the next one: from
      // offset 2000 it goes to 2048.
      off = (off / kSector + 1) * kSector;
      continue;
    }
    // A record with a one-byte name takes 33 + 1 bytes, so less than 34 is malformed. Reading
    // stops there, and the entries gathered so far are kept and count as success.
    if (len < 34 || off + len > buf.size()) break;
    const auto* rec = reinterpret_cast<const iso9660_dir_t*>(&buf[off]);
    unsigned nameLen = rec->filename.len;
    // The length byte and str share their storage, so the name begins at str[1].
    const char* raw = &rec->filename.str[1];
    off += len;
    if (33 + nameLen > len) break;
    // A single byte 0 is the directory itself and a single byte 1 its parent. Neither becomes an
    // entry, which also keeps walk from recursing into them.
    if (nameLen == 1 && (raw[0] == 0 || raw[0] == 1)) {
      if (raw[0] == 0 && rock) *rock = hasRockRidge(rec);
      continue;
    }
    uint32_t recExtent = from_733(rec->extent);
    uint32_t recSize = from_733(rec->size);
    bool multi = rec->file_flags & ISO_MULTIEXTENT;
    if (continuing && !entries.empty()) {
      entries.back().extents.push_back({recExtent, recSize});
    } else {
      IsoEntry e;
      e.directory = rec->file_flags & ISO_DIRECTORY;
      if (names == Names::Rock) e.name = rockName(rec);
      if (names == Names::Joliet) e.name = jolietName(raw, nameLen);
      // Also serves Rock Ridge records that carry no NM entry.
      if (e.name.empty()) e.name = plainName(raw, nameLen);
      e.extents.push_back({recExtent, recSize});
      entries.push_back(std::move(e));
    }
    continuing = multi;
  }
  return true;
}

std::string lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes of UTF-8 names
  // can be where char is signed.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// A source name as the image tool writes it into a plain ISO 9660 name:
// lower case here, characters outside [a-z0-9_.] as '_'.
std::string isoForm(const std::string& name) {
  std::string s = lower(name);
  for (char& c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.')) c = '_';
  return s;
}

// Splits at the last dot: "a.tar.gz" gives "a.tar" and "gz". A leading dot does not start an
// extension, so ".profile" is all base.
void splitExt(const std::string& s, std::string& base, std::string& ext) {
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    base = s;
    ext.clear();
  } else {
    base = s.substr(0, dot);
    ext = s.substr(dot + 1);
  }
}

// Finds the disc entry of a source entry: the exact name first, then
// (for names the image tool had to shorten) an entry whose base and
// extension begin the source's, of the same kind and, for files, size.
IsoEntry* match(std::vector<IsoEntry>& entries, const std::string& name, bool directory,
                uint64_t size, Names names) {
  // The size plays no part here, so a file with the right name but the wrong length is still found
  // and compareFile can report both sizes.
  for (IsoEntry& e : entries)
    if (!e.used && e.directory == directory &&
        (names == Names::Plain ? lower(e.name) == lower(name) : e.name == name))
      return &e;
  std::string base, ext;
  splitExt(isoForm(name), base, ext);
  // A directory name is compared as a whole, dots included.
  if (directory) {
    base = isoForm(name);
    ext.clear();
  }
  // Source "longfilename.html" accepts the disc entry "longfile.htm", since both parts are
  // beginnings of the source's. A prefix alone is weak evidence, hence the demand for equal file
  // sizes.
  for (IsoEntry& e : entries) {
    if (e.used || e.directory != directory || (!directory && e.size() != size)) continue;
    std::string eb, ee;
    if (directory) {
      eb = isoForm(e.name);
    } else {
      splitExt(isoForm(e.name), eb, ee);
    }
    // An empty base would be a prefix of every name.
    if (eb.empty() || base.compare(0, eb.size(), eb) != 0) continue;
    if (ext.compare(0, ee.size(), ee) != 0) continue;
    return &e;
  }
  return nullptr;
}

// State of one tree comparison, shared by the whole recursion. Here errors counts files and
// directories, not sectors.
struct TreeWalk {
  const Disc& disc;
  Reporter& out;
  Progress& progress;
  Names names;
  Result result;

  void error(const std::string& text) {
    out.line("error: " + text);
    ++result.errors;
  }

  // The source directory drives the walk: its children look for their disc entries by name, and a
  // problem with one child does not stop the others.
  void walk(const std::string& dir, const std::string& rel, uint32_t extent, uint32_t size) {
    std::vector<IsoEntry> entries;
    if (!readDirectory(disc, extent, size, names, entries)) {
      error((rel.empty() ? "/" : rel) + ": cannot read the directory on the disc");
      return;
    }
    std::vector<std::string> children;
    try {
      children = vd::listDirectory(dir);
    } catch (const vd::FileError&) {
      error((rel.empty() ? "/" : rel) + ": cannot read the source directory");
      return;
    }
    // Children claim entries in this order, so sorting makes the outcome independent of the order
    // of the listing.
    std::sort(children.begin(), children.end());
    // Directories last, so that files claim their entries first.
    for (int pass = 0; pass < 2 && !result.cancelled; ++pass) {
      for (const std::string& n : children) {
        if (out.cancelled()) {
          // Must be remembered here, as the cancel test in verifyMain answers true only once per
          // request.
          result.cancelled = true;
          return;
        }
        std::string path = dir + "/" + n;
        std::string r = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        // Links are followed, so a link to a file is compared as the file it points to.
        if (stat(path.c_str(), &st) != 0) continue;  // broken link: not on the disc either
        bool isDir = S_ISDIR(st.st_mode);
        if (!isDir && !S_ISREG(st.st_mode)) continue;
        if (isDir != (pass == 1)) continue;
        IsoEntry* e = match(entries, n, isDir, static_cast<uint64_t>(st.st_size), names);
        if (!e) {
          error(r + ": not on the disc");
          continue;
        }
        e->used = true;
        if (isDir) {
          walk(path, r, e->extents[0].first, e->extents[0].second);
        } else {
          compareFile(path, r, *e, static_cast<uint64_t>(st.st_size));
        }
        // A cancel noticed inside the recursion or a file comparison has to end the loops at this
        // level as well.
        if (result.cancelled) return;
      }
    }
  }

  void compareFile(const std::string& path, const std::string& rel, const IsoEntry& e,
                   uint64_t size) {
    if (e.size() != size) {
      error(rel + ": " + std::to_string(e.size()) + " bytes on the disc, " +
            std::to_string(size) + " in the source");
      return;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      error(rel + ": cannot open the source: " + strerror(errno));
      return;
    }
    // Each extent of a (multi-extent) file is compared with its part.
    uint64_t done = 0;
    for (auto& [sector, bytes] : e.extents) {
      Result r = comparePart(fd, done, uint64_t(sector) * kSector, bytes, rel);
      // Adds at most one error per file, as the loop ends at the first failing extent. comparePart
      // prints its own messages without calling error, which would count them a second time.
      result.errors += r.errors ? 1 : 0;
      if (r.cancelled) {
        result.cancelled = true;
        break;
      }
      if (r.errors) break;
      done += bytes;
    }
    close(fd);
  }

  // Compares one extent with its part of the source file. Unlike compareStream it stops at the
  // first difference, because one is enough to call the file different.
  Result comparePart(int fd, uint64_t sourceOffset, uint64_t targetOffset, uint64_t length,
                     const std::string& rel) {
    Result r;
    std::vector<unsigned char> a(kChunk), b(kChunk);
    uint64_t pos = 0;
    while (pos < length) {
      if (out.cancelled()) {
        r.cancelled = true;
        break;
      }
      size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, length - pos));
      ssize_t n;
      do n = pread(fd, a.data(), want, static_cast<off_t>(sourceOffset + pos));
      while (n < 0 && errno == EINTR);
      // The sizes agreed before the comparison began, so a short read means a failure or a source
      // that has changed since.
      if (n != static_cast<ssize_t>(want)) {
        out.line("error: " + rel + ": cannot read the source");
        r.errors = 1;
        break;
      }
      if (disc.read(targetOffset + pos, b.data(), want) != static_cast<long>(want)) {
        out.line("error: " + rel + ": the disc ends before the file");
        r.errors = 1;
        break;
      }
      if (memcmp(a.data(), b.data(), want) != 0) {
        size_t k = 0;
        while (a[k] == b[k]) ++k;
        out.line("error: " + rel + ": differs at byte " + std::to_string(sourceOffset + pos + k));
        r.errors = 1;
        break;
      }
      pos += want;
      progress.add(want);
    }
    r.bytes = pos;
    return r;
  }
};

// The supplementary (Joliet) volume descriptor of a session, if any.
bool findJoliet(const Disc& disc, uint32_t session, uint32_t& extent, uint32_t& size) {
  unsigned char buf[kSector];
  // The primary descriptor is at session + 16, so the search starts one sector later. It ends at
  // the terminator (type 255), at a sector that is no descriptor, or after 15 sectors.
  for (uint64_t s = uint64_t(session) + 17; s < uint64_t(session) + 32; ++s) {
    if (!readSector(disc, s, buf) || memcmp(buf + 1, ISO_STANDARD_ID, 5) != 0) return false;
    if (buf[0] == 255) return false;
    // The escape sequences %/@, %/C and %/E mark the three Joliet levels; a supplementary
    // descriptor without one of them is passed over. The outputs are written only on success, so
    // compareTree keeps the primary root otherwise.
    if (buf[0] == ISO_VD_SUPPLEMENTARY && buf[88] == '%' && buf[89] == '/' &&
        (buf[90] == '@' || buf[90] == 'C' || buf[90] == 'E')) {
      const auto* svd = reinterpret_cast<const iso9660_svd_t*>(buf);
      extent = from_733(svd->root_directory_record.extent);
      size = from_733(svd->root_directory_record.size);
      return true;
    }
  }
  return false;
}

}  // namespace

Result compareImage(const std::string& source, const Disc& target, Reporter& out) {
  Progress progress(out);
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.line("error: cannot open " + source + ": " + strerror(errno));
    Result r;
    r.errors = 1;
    return r;
  }
  struct stat st;
  fstat(fd, &st);
  // The image is expected at the start of the last session, where an appended image lies; on a
  // disc with one session this is byte 0.
  uint64_t start = uint64_t(lastSession(target)) * kSector;
  Result r = compareStream(fd, target, start, static_cast<uint64_t>(st.st_size), out, progress,
                           "image");
  close(fd);
  return r;
}

Result compareDevice(const Disc& source, const Disc& target, Reporter& out) {
  Progress progress(out);
  Result r;
  VolumeInfo v = readVolume(source, 0);
  // The volume's own size is preferred to that of the device, which serves only when no volume is
  // found. The product needs 64 bits: 2097152 sectors already make 4 GiB.
  uint64_t length = v.valid ? uint64_t(v.spaceSize) * kSector : source.size();
  if (length == 0) {
    out.line("error: the source disc holds no data");
    r.errors = 1;
    return r;
  }
  return compareStream(source.fd(), target, 0, length, out, progress, "disc");
}

Result compareTree(const std::string& source, const Disc& target, Reporter& out) {
  Progress progress(out);
  Result r;
  uint32_t session = lastSession(target);
  VolumeInfo v = readVolume(target, session);
  if (!v.valid) {
    out.line("error: no ISO 9660 volume at sector " + std::to_string(session));
    r.errors = 1;
    return r;
  }
  bool rock = false;
  std::vector<IsoEntry> probe;
  // Only the "." record at the front of the root directory matters here, so one sector is enough.
  // The probed names are thrown away, and a failed read leaves rock false.
  readDirectory(target, v.rootExtent, std::min<uint32_t>(v.rootSize, kSector), Names::Plain,
                probe, &rock);
  Names names = Names::Plain;
  uint32_t extent = v.rootExtent, size = v.rootSize;
  // Rock Ridge names belong to the primary tree, so its root stays in use. Joliet has a separate
  // tree, and findJoliet replaces extent and size with its root.
  if (rock) {
    names = Names::Rock;
  } else if (findJoliet(target, session, extent, size)) {
    names = Names::Joliet;
  }
  TreeWalk walk{target, out, progress, names, {}};
  walk.walk(source, "", extent, size);
  // TreeWalk does not add up bytes itself; the shared Progress has the total.
  walk.result.bytes = progress.bytes();
  return walk.result;
}

// ---------------------------------------------------------------- main

namespace {

void usage() {
  fprintf(stderr,
          "usage: ZODuvirud [maxSpeed=N] SOURCE TARGET\n"
          "       ZODuvirud -readISOHeader SECTOR DEVICE\n");
}

void printLine(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  // Without the flush, lines written to a pipe would sit in the buffer and progress would arrive
  // late.
  fflush(stdout);
}

void selectSpeed(const Disc& disc, uint64_t speed) {
  // A speed of 0 means none was given. The result is ignored, so a drive that refuses the request
  // is still verified at its own speed.
  if (disc.isBlockDevice() && speed > 0) ioctl(disc.fd(), CDROM_SELECT_SPEED, static_cast<int>(speed));
}

}  // namespace

std::unique_ptr<Disc> openOpticalAsRoot(const std::string& path) {
  // Equal ids mean there are no extra rights to use. Null tells Opener to open the path later in
  // the ordinary way.
  if (geteuid() == getuid()) return nullptr;
  // O_PATH refers to the node without opening the device. The type is then tested on this
  // descriptor, so the node tested and the node opened stay the same even if the path is changed
  // in between.
  int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return nullptr;
  struct stat st;
  bool optical = fstat(probe, &st) == 0 && S_ISBLK(st.st_mode) &&
                 rootgate::isOpticalDevice(major(st.st_rdev), minor(st.st_rdev), {});
  std::unique_ptr<Disc> disc;
  if (optical) {
    // Reopen the very node we checked.
    std::string self = "/proc/self/fd/" + std::to_string(probe);
    disc = std::make_unique<Disc>(open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), path);
  }
  close(probe);
  return disc;
}

bool dropPrivileges() {
  gid_t gid = getgid();
  uid_t uid = getuid();
  // The group goes first, since changing it needs the rights that the next step gives up. Setting
  // the saved ids as well keeps the process from switching back.
  if (getegid() != gid && setresgid(gid, gid, gid) != 0) return false;
  if (geteuid() != uid && setresuid(uid, uid, uid) != 0) return false;
  return geteuid() == uid && getegid() == gid;
}

namespace {

// Opens a disc: an optical device with the rights the tool was started
// with, anything else only after the rights are dropped (see Verify.h).
struct Opener {
  std::vector<std::pair<std::string, std::unique_ptr<Disc>>> early;

  // Has to run before dropPrivileges. The stored pointer is null for anything that was not opened
  // early.
  void prepare(const std::string& path) { early.emplace_back(path, openOpticalAsRoot(path)); }
  std::unique_ptr<Disc> take(const std::string& path) {
    // Moving the disc out leaves null behind, so a later call for the same path uses another early
    // entry or opens the path anew.
    for (auto& [p, d] : early)
      if (p == path && d) return std::move(d);
    return std::make_unique<Disc>(path);
  }
};

}  // namespace

// Exit codes: 0 for success, 1 for differences or a missing volume, 2 for bad arguments or a
// failure that prevents the check, 3 for a cancelled run.
int verifyMain(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Opener opener;
  if (args.size() == 3 && args[0] == "-readISOHeader") {
    uint64_t sector;
    if (!parseNumber(args[1], 0xFFFFFFF0u, sector)) {
      usage();
      return 2;
    }
    try {
      opener.prepare(args[2]);
      if (!dropPrivileges()) {
        printLine("error: cannot drop privileges");
        return 2;
      }
      std::unique_ptr<Disc> disc = opener.take(args[2]);
      VolumeInfo v = readVolume(*disc, static_cast<uint32_t>(sector));
      if (!v.valid) {
        printLine("error: no ISO 9660 volume at sector " + std::to_string(sector));
        return 1;
      }
      printLine("preparer ID = " + v.preparer);
      return 0;
    } catch (const std::exception& e) {
      printLine(std::string("error: ") + e.what());
      return 2;
    }
  }

  uint64_t speed = 0;
  if (!args.empty() && args[0].compare(0, 9, "maxSpeed=") == 0) {
    if (!parseNumber(args[0].substr(9), 1000, speed)) {
      usage();
      return 2;
    }
    args.erase(args.begin());
  }
  if (args.size() != 2 || args[0].empty() || args[1].empty() || args[0][0] == '-') {
    usage();
    return 2;
  }
  const std::string& source = args[0];
  // The process id in the name keeps runs going on at the same time apart.
  std::string cancelFile = "/tmp/ZKTcancel-" + std::to_string(getpid());
  Reporter out;
  out.line = printLine;
  // The file is removed as soon as it is seen, so one request yields true a single time; whoever
  // asks must store the answer.
  out.cancelled = [&cancelFile]() {
    struct stat st;
    if (stat(cancelFile.c_str(), &st) != 0) return false;
    unlink(cancelFile.c_str());
    return true;
  };

  Result r;
  bool tree = false;
  try {
    // Both paths are prepared before the rights are dropped, and everything from there on,
    // including the stat of the source, runs with the user's own rights.
    opener.prepare(args[1]);
    opener.prepare(source);
    if (!dropPrivileges()) {
      printLine("error: cannot drop privileges");
      return 2;
    }
    std::unique_ptr<Disc> target = opener.take(args[1]);
    selectSpeed(*target, speed);
    struct stat st;
    if (stat(source.c_str(), &st) != 0) {
      printLine("error: cannot find " + source);
      return 2;
    }
    if (S_ISDIR(st.st_mode)) {
      tree = true;
      r = compareTree(source, *target, out);
    } else if (S_ISBLK(st.st_mode)) {
      std::unique_ptr<Disc> disc = opener.take(source);
      r = compareDevice(*disc, *target, out);
    } else if (S_ISREG(st.st_mode)) {
      r = compareImage(source, *target, out);
    } else {
      printLine("error: " + source + " is no directory, image or device");
      return 2;
    }
  } catch (const std::exception& e) {
    printLine(std::string("error: ") + e.what());
    return 2;
  }
  // Tested before the errors, so a cancelled run ends with 3 even if differences were already
  // found.
  if (r.cancelled) {
    printLine("verify cancelled");
    return 3;
  }
  long mb = static_cast<long>(r.bytes >> 20);
  if (r.errors == 0) {
    printLine("verify OK: " + std::to_string(mb) + " MB compared");
    return 0;
  }
  // compareTree counts entries and the other two count sectors, hence the two wordings. Read
  // failures and missing files are part of these totals.
  printLine(std::string(tree ? std::to_string(r.errors) + " files differ"
                             : std::to_string(r.errors) + " sectors differ") +
            ", " + std::to_string(mb) + " MB compared");
  return 1;
}

}  // namespace vd::verify
