// ZODuvirud-dummy: the verify tool for the virtual drive farm.
//   ZODuvirud-dummy [maxSpeed=N] SOURCE TARGET   compare a directory, an image file or a
//                                                raw device with the disc in TARGET
//   ZODuvirud-dummy -readISOHeader SECTOR DEVICE print "preparer ID = ..." of the volume
//                                                whose session starts at SECTOR
// Progress lines read "%d MB, %d files"; differences are lines starting with "error:".
// The run ends early when the file /tmp/ZKTcancel-<pid> appears.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Farm.h"
#include "Iso.h"
#include "Scsi.h"
#include "runtime/Files.h"

using namespace vd::sim;

namespace {

std::string cancelFile() { return "/tmp/ZKTcancel-" + std::to_string(getpid()); }
// Polled before each block in compare and each name in walk, so a cancel also takes effect inside
// a large file.
bool cancelled() { return access(cancelFile().c_str(), F_OK) == 0; }

// Holds the running totals of one verify. A false from compare or walk means cancelled and is
// passed up to main; a difference only raises errors and returns true, so the remaining files are
// still checked.
struct Verifier {
  const Farm* farm = nullptr;
  int maxSpeed = 0;
  long long bytesDone = 0;
  long long lastMB = -1;
  int files = 0;
  int errors = 0;
  double t0 = nowSeconds();

  void tick(long long n) {
    bytesDone += n;
    if (farm && !farm->instant() && maxSpeed > 0) {
      // The due time follows from all bytes since t0, so time spent reading counts and an overlong
      // sleep evens out. At maxSpeed 10 the rate is 1536000 bytes per second, and 15360000 bytes
      // are due after 10 seconds.
      double due = t0 + bytesDone / (maxSpeed * 153600.0);
      double left = due - nowSeconds();
      if (left > 0) usleep(useconds_t(left * 1e6));
    }
    long long mb = bytesDone / 1048576;
    // One line per whole megabyte reached. lastMB starts at -1, so tick(0) prints the first line
    // before any data is read.
    if (mb != lastMB) {
      lastMB = mb;
      out(fmt("%lld MB, %d files\n", mb, files));
    }
  }

  void error(const std::string& text) {
    ++errors;
    out("error: " + text + "\n");
  }

  // Compares len bytes of a file (from offset 0) with the disc at byte offset discOff.
  bool compare(const std::string& what, int src, int disc, long long discOff, long long len) {
    std::vector<char> a(1 << 16), b(1 << 16);
    long long pos = 0;
    while (pos < len) {
      if (cancelled()) return false;
      size_t want = size_t(std::min<long long>((long long)a.size(), len - pos));
      ssize_t n = pread(src, a.data(), want, pos);
      // Reaching the end of the source before len counts as an error too.
      if (n <= 0) {
        error(what + ": cannot read source");
        return true;
      }
      ssize_t m = pread(disc, b.data(), size_t(n), discOff + pos);
      // Bytes the image does not hold compare as zeros. With n 65536 and m 4096, the last 61440
      // bytes are cleared; otherwise data left from the previous block would be compared.
      if (m < n) memset(b.data() + (m > 0 ? m : 0), 0, size_t(n - (m > 0 ? m : 0)));
      if (memcmp(a.data(), b.data(), size_t(n)) != 0) {
        long long i = 0;
        while (a[size_t(i)] == b[size_t(i)]) ++i;
        // Only the first difference of a file is reported, as an offset within that file: index 10
        // of the second block is byte 65546.
        error(fmt("%s: differs at byte %lld", what.c_str(), pos + i));
        return true;
      }
      pos += n;
      tick(n);
    }
    return true;
  }

  // The source tree leads: each name in it is looked up on the disc by its path relative to the
  // top, which is why rel grows along with dir.
  bool walk(const IsoImage& iso, const std::string& dir, const std::string& rel) {
    std::vector<std::string> names;
    try {
      names = vd::listDirectory(dir);
    } catch (const vd::FileError&) {
      error(dir + ": cannot read directory");
      return true;
    }
    // Sorting makes the order of the messages independent of the order the directory returns.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      if (cancelled()) return false;
      std::string path = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
      struct stat sb{};
      if (stat(path.c_str(), &sb) != 0) continue;   // dangling link: not on the disc either
      auto e = iso.lookup(r);
      if (!e) {
        error(r + ": not found on the disc");
        continue;
      }
      if (S_ISDIR(sb.st_mode)) {
        if (!walk(iso, path, r)) return false;
        continue;
      }
      if (!S_ISREG(sb.st_mode)) continue;
      ++files;
      // Equal sizes are settled first, so compare can use one length for both sides.
      if (e->size != sb.st_size) {
        error(fmt("%s: size %lld on the disc, %lld expected", r.c_str(), e->size, (long long)sb.st_size));
        continue;
      }
      int fd = open(path.c_str(), O_RDONLY);
      if (fd < 0) {
        error(r + ": cannot read source");
        continue;
      }
      // The extent is already an absolute LBA, so no session start is added.
      bool go = compare(r, fd, iso.fd(), (long long)e->extent * 2048, sb.st_size);
      close(fd);
      if (!go) return false;
    }
    return true;
  }
};

int readHeader(const Farm* farm, const std::string& sector, const std::string& dev) {
  std::string image = dev;
  if (farm)
    if (auto d = farm->find(dev)) image = d->imagePath();
  // The image differs from dev only when a farm drive was found, and just then links are refused.
  auto p = readPreparer(image, atol(sector.c_str()), image != dev);
  if (!p) {
    out("error: no ISO 9660 volume at sector " + sector + "\n");
    return 1;
  }
  out("preparer ID = " + *p + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before Farm::locate, which ignores the environment when the program was started
  // privileged.
  dropPrivileges();
  auto farm = Farm::locate();
  const Farm* fp = farm ? &*farm : nullptr;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-readISOHeader") return readHeader(fp, args[1], args[2]);
  Verifier v;
  v.farm = fp;
  if (!args.empty() && args[0].rfind("maxSpeed=", 0) == 0) {
    // The number starts after the 9 characters of "maxSpeed="; text that is no number gives 0,
    // which turns pacing off.
    v.maxSpeed = atoi(args[0].c_str() + 9);
    args.erase(args.begin());
  }
  if (args.size() != 2) {
    err("usage: ZODuvirud-dummy [maxSpeed=N] source target\n"
        "       ZODuvirud-dummy -readISOHeader sector device\n");
    return 2;
  }
  std::string source = args[0], target = args[1];
  std::optional<Drive> td = farm ? farm->find(target) : std::nullopt;
  if (!td) {
    out("error: cannot open " + target + "\n");
    return 1;
  }
  const DriveState& st = td->state();
  if (!st.hasMedium() || st.trayOpen || st.blank()) {
    out("error: no readable disc in " + target + "\n");
    return 1;
  }
  long session = st.lastSessionStart();
  struct stat sb{};
  std::string srcPath = source;
  // find also accepts drive names and folder paths, so the /dev/ prefix is required: a directory
  // that happens to match a drive is still compared as a directory.
  if (farm)
    if (auto sd = farm->find(source); sd && source.rfind("/dev/", 0) == 0) srcPath = sd->imagePath();
  if (stat(srcPath.c_str(), &sb) != 0) {
    out("error: cannot open " + source + "\n");
    return 1;
  }
  if (S_ISDIR(sb.st_mode)) {
    auto iso = IsoImage::open(td->imagePath(), session, true);
    if (!iso) {
      out(fmt("error: no ISO 9660 volume at sector %ld\n", session));
      return 1;
    }
    v.tick(0);
    // A cancelled run ends with status 0 but prints neither the totals nor "verify OK".
    if (!v.walk(*iso, srcPath, "")) return 0;
  } else {
    // An image is compared with the session it was written to; a master disc with the copy.
    bool fromDrive = srcPath != source;
    // An image file written to a session at sector 10000 is compared from byte 20480000; a master
    // disc from byte 0.
    long base = fromDrive ? 0 : session;
    long long len = sb.st_size;
    if (fromDrive) {
      auto iso = IsoImage::open(srcPath, 0, true);
      // The volume's own size sets the length when the master holds one, 1000 sectors giving
      // 2048000 bytes; otherwise the image file's size stands.
      if (iso) len = (long long)iso->volumeSpace() * 2048;
    }
    int src = fromDrive ? openFarmFile(srcPath, O_RDONLY) : open(srcPath.c_str(), O_RDONLY);
    int disc = openFarmFile(td->imagePath(), O_RDONLY);
    if (src < 0 || disc < 0) {
      out("error: cannot read " + (src < 0 ? source : target) + "\n");
      return 1;
    }
    v.files = 1;
    v.tick(0);
    bool go = v.compare(source, src, disc, (long long)base * 2048, len);
    close(src);
    close(disc);
    if (!go) return 0;
  }
  // Repeats the totals because tick stays silent until the next whole megabyte, so the last files
  // may not have been counted in a line yet.
  out(fmt("%lld MB, %d files\n", v.bytesDone / 1048576, v.files));
  if (v.errors) {
    out(fmt("%d verify errors\n", v.errors));
    return 1;
  }
  out("verify OK\n");
  return 0;
}
