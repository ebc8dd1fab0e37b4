/*
 * Keeps simulated optical drives as folders on disk: drive.conf holds a drive's identity,
 * state.conf its tray, medium and tracks, disc.img its sectors. Farm turns such folders into Drive
 * objects, which are snapshots; Drive's methods change the image files at once but the state in
 * memory, so a change is lost unless save() follows. DriveLock lets a program hold a drive across
 * load, change and save. Farm files are opened through openFarmFile, which works relative to
 * folder descriptors cached by farmDirFd for the life of the process. dropPrivileges has to run
 * before Farm::locate, which consults the flag it records.
 */
#include "Farm.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <grp.h>
#include <map>
#include <mutex>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runtime/Files.h"

namespace vd::sim {

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Empty fields are kept: "a,,b" gives three fields and an empty text gives one empty field, so
// callers check the content or the number of fields themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) { out.push_back(cur); cur.clear(); } else cur += c;
  }
  out.push_back(cur);
  return out;
}

// Text beyond 8191 bytes is cut without notice, so this suits short fields and not whole files.
std::string fmt(const char* f, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// Counts 75 frames to the second and does not wrap the minutes. 11400 frames with ':' give
// 02:32:00, since 11400 / 4500 is 2, 152 seconds leave 32, and no frames remain.
std::string msf(long frames, char sep2) {
  bool neg = frames < 0;
  if (neg) frames = -frames;
  return fmt("%02ld:%02ld%c%02ld", frames / (75 * 60), (frames / 75) % 60, sep2, frames % 75);
}

// Yields exactly n bytes: longer text is cut, shorter text is filled with blanks.
std::string padRight(const std::string& s, size_t n) {
  std::string r = s.substr(0, n);
  while (r.size() < n) r += ' ';
  return r;
}

// Wall clock time rather than a per-process clock, because trayOpenedAt and readyAt are stored in
// state.conf and compared later by other processes.
double nowSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// ---- rights and the sharing rule -----------------------------------------

static bool gPrivileged = false;

// Gives up the elevated ids for good and returns whether there were any. The flag is computed
// first, because afterwards the real and effective ids are equal and the difference can no longer
// be seen. Setting the saved ids as well is what prevents a later switch back.
bool dropPrivileges() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  gPrivileged = uid != geteuid() || gid != getegid() || getauxval(AT_SECURE) != 0;
  // The group first: once the user is given up, the group could not be.
  if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    static const char msg[] = "cannot give up the set-user-id rights\n";
    if (write(2, msg, sizeof msg - 1) < 0) {
    }
    _exit(126);
  }
  // Given up for good: neither comes back.
  if (uid != 0 && (setuid(0) == 0 || geteuid() != uid)) _exit(126);
  // Tested for ordinary users alone, since root may change to any group and the check would then
  // fail without cause.
  if (gid != 0 && uid != 0 && (setgid(0) == 0 || getegid() != gid)) _exit(126);
  return gPrivileged;
}

// Stays false until dropPrivileges has run, so asking earlier tells nothing about how the program
// was started.
bool startedPrivileged() { return gPrivileged; }

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can always be opened
// as a folder path.
static std::string parentOf(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : path.substr(0, s);
}

// A path ending in a slash gives an empty leaf, which plainName then refuses.
static std::string leafOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

// Accepts a single path component that stays inside its folder. The *at() calls below depend on
// this, as a slash or ".." in the name would lead them out of the folder descriptor they are
// given.
static bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

namespace {
std::mutex gDirsMutex;
std::map<std::string, int> gDirs;   // folder path -> kept descriptor
}  // namespace

// The descriptor belongs to the cache and callers must not close it. Keeping it open means that
// later operations reach the same folder even if its path is renamed or replaced meanwhile.
// O_NOFOLLOW refuses a link as the last component of the path, not in the components before it. A
// failed open is not remembered, so a folder created later is found.
int farmDirFd(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gDirsMutex);
  auto it = gDirs.find(dir);
  if (it != gDirs.end()) return it->second;
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  gDirs[dir] = fd;
  return fd;
}

// Closes the cached descriptor, so a number obtained earlier from farmDirFd for this folder must
// not be used after this call.
static void forgetFarmDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(gDirsMutex);
  auto it = gDirs.find(dir);
  if (it == gDirs.end()) return;
  close(it->second);
  gDirs.erase(it);
}

// Gives a regular file the group of its folder and mode 0660, whatever the umask made of it, so
// that all members of the farm's group can work with it. The mask 07777 also brings set-id and
// sticky bits into the comparison.
static void shareFarmFd(int fd, int dirFd) {
  struct stat sb{}, dir{};
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return;
  // Only the owner (or root) may change these; for anybody else the file already is
  // as the rule wants it, or it is the owner's to mend.
  if (fstat(dirFd, &dir) == 0 && sb.st_gid != dir.st_gid && fchown(fd, (uid_t)-1, dir.st_gid) != 0) {
  }
  if ((sb.st_mode & 07777) != 0660 && fchmod(fd, 0660) != 0) {
  }
}

void shareFarmFile(int fd, const std::string& path) {
  int dfd = farmDirFd(parentOf(path));
  if (dfd >= 0) shareFarmFd(fd, dfd);
}

// Opens a regular file directly inside a farm folder, or returns -1. The caller owns the
// descriptor. With O_CREAT the group and mode are put right on a file that existed before too, not
// just on a new one.
int openFarmFile(const std::string& path, int flags) {
  const std::string leaf = leafOf(path);
  if (!plainName(leaf)) {
    errno = EINVAL;
    return -1;
  }
  int dfd = farmDirFd(parentOf(path));
  if (dfd < 0) return -1;
  // Non-blocking while it is not known to be a regular file: a FIFO put in the place
  // of a disc image must not hang the program.
  int fd = openat(dfd, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0660);
  if (fd < 0) return -1;
  struct stat sb{};
  // A link count other than 1 means the file has another name, possibly outside the farm, and
  // writing or changing the mode here would reach that file as well.
  if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_nlink != 1) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // The flag was needed for the open and the check; callers that did not ask for it expect
  // ordinary blocking reads and writes.
  if (!(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (flags & O_CREAT) shareFarmFd(fd, dfd);
  return fd;
}

// A missing file is no error, which lets clearDisc try every track number. A link is removed
// itself, not its target, and a folder is left alone.
void removeFarmFile(const std::string& path) {
  const std::string leaf = leafOf(path);
  int dfd = plainName(leaf) ? farmDirFd(parentOf(path)) : -1;
  if (dfd >= 0) unlinkat(dfd, leaf.c_str(), 0);
}

// The cached descriptor goes first, because it may still refer to a removed folder that had the
// same path. The result of mkdir is not needed: an existing folder is welcome, and farmDirFd
// decides whether there is a usable one. The set-group-id bit makes new files take the folder's
// group, and fchmod restores bits that the umask removed.
bool makeFarmDir(const std::string& dir) {
  forgetFarmDir(dir);
  mkdir(dir.c_str(), 02770);
  int fd = farmDirFd(dir);
  if (fd < 0) return false;
  struct stat sb{};
  if (fstat(fd, &sb) == 0 && sb.st_uid == geteuid() && (sb.st_mode & 07777) != 02770 && fchmod(fd, 02770) != 0) {
  }
  return true;
}

// Handles a flat folder: a subfolder is not unlinked, so the final removal then fails silently and
// the folder stays.
void removeFarmDir(const std::string& dir) {
  int fd = farmDirFd(dir);
  if (fd >= 0) {
    // closedir closes the descriptor it was given, so it gets a duplicate and the cached one
    // survives. A duplicate shares its read position with the original, hence the rewinddir.
    int listFd = dup(fd);
    DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (d) {
      rewinddir(d);
      // Names are collected before anything is unlinked, so the deletions cannot disturb the
      // running listing.
      std::vector<std::string> names;
      while (dirent* e = readdir(d))
        if (plainName(e->d_name)) names.push_back(e->d_name);
      closedir(d);
      for (const std::string& n : names) unlinkat(fd, n.c_str(), 0);
    } else if (listFd >= 0) {
      close(listFd);
    }
  }
  forgetFarmDir(dir);
  const std::string leaf = leafOf(dir);
  int parent = plainName(leaf) ? farmDirFd(parentOf(dir)) : -1;
  if (parent >= 0) unlinkat(parent, leaf.c_str(), AT_REMOVEDIR);
}

// Creates the file if needed. Growing it fills the new part with zeros, which insertWritten uses
// to make its empty sectors.
void truncateFarmFile(const std::string& path, long long length) {
  int fd = openFarmFile(path, O_WRONLY | O_CREAT);
  if (fd < 0) return;
  if (ftruncate(fd, off_t(length)) != 0) {
  }
  close(fd);
}

// Splits at the first "=", so "a=b=c" gives key "a" and value "b=c". Keys are trimmed while values
// keep their blanks; a repeated key keeps its last value. A "#" counts as a comment in the first
// column alone.
KeyValues parseKeyValues(const std::string& text) {
  KeyValues kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[trim(line.substr(0, eq))] = line.substr(eq + 1);
  }
  return kv;
}

// A file that cannot be opened gives an empty map, and identityFrom and stateFrom then fill in
// their defaults.
KeyValues readKeyValues(const std::string& path) {
  int fd = openFarmFile(path, O_RDONLY);
  if (fd < 0) return {};
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  return parseKeyValues(text);
}

// Writes a temporary file in the same folder and renames it over the old one, so a reader sees
// either the old or the new contents, not a half-written mixture. The process id in the temporary
// name keeps two processes apart. Keys and values go out unescaped, so callers must keep line
// breaks out of them. Failures throw.
void writeKeyValues(const std::string& path, const KeyValues& kv) {
  const std::string leaf = leafOf(path);
  const std::string tmpLeaf = leaf + ".tmp." + std::to_string(getpid());
  const std::string tmp = parentOf(path) + "/" + tmpLeaf;
  std::string text;
  for (const auto& [k, v] : kv) text += k + '=' + v + '\n';
  int dfd = farmDirFd(parentOf(path));
  if (dfd < 0 || !plainName(leaf)) throw std::runtime_error("cannot write " + path);
  // A file left by an earlier process with the same id would make the O_EXCL open below fail.
  unlinkat(dfd, tmpLeaf.c_str(), 0);
  int fd = openFarmFile(tmp, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) throw std::runtime_error("cannot write " + tmp);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlinkat(dfd, tmpLeaf.c_str(), 0);
      throw std::runtime_error("cannot write " + tmp);
    }
    off += size_t(n);
  }
  close(fd);
  if (renameat(dfd, tmpLeaf.c_str(), dfd, leaf.c_str()) != 0) {
    unlinkat(dfd, tmpLeaf.c_str(), 0);
    throw std::runtime_error("cannot rename " + tmp);
  }
}

static const char* const kMedia[] = {"CD-R", "CD-RW", "CD-ROM", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-ROM"};

bool isKnownMedium(const std::string& t) {
  return std::find(std::begin(kMedia), std::end(kMedia), t) != std::end(kMedia);
}
bool isDvdMedium(const std::string& t) { return t.rfind("DVD", 0) == 0; }
bool isErasable(const std::string& t) { return t == "CD-RW" || t == "DVD-RW" || t == "DVD+RW"; }
bool isPressed(const std::string& t) { return t == "CD-ROM" || t == "DVD-ROM"; }
// Capacity in sectors of 2048 bytes: 2298496 sectors are 4707319808 bytes. The CD figure 359846
// reads 79:57:71 as minutes, seconds and frames. A name that is not a DVD type gets the CD figure
// too; for pressed discs insertImageFrom replaces the result with the size of the contents.
long defaultCapacity(const std::string& t) {
  if (t == "DVD-R" || t == "DVD-RW") return 2298496;
  if (isDvdMedium(t)) return 2295104;
  return 359846;
}
// Profile numbers as the MMC command set defines them; 0 stands for no medium or an unknown one.
int profileOf(const std::string& t) {
  if (t == "CD-ROM") return 0x08;
  if (t == "CD-R") return 0x09;
  if (t == "CD-RW") return 0x0A;
  if (t == "DVD-ROM") return 0x10;
  if (t == "DVD-R") return 0x11;
  if (t == "DVD-RW") return 0x14;
  if (t == "DVD+RW") return 0x1A;
  if (t == "DVD+R") return 0x1B;
  return 0;
}

int DriveIdentity::maxWriteCD() const {
  int m = 0;
  for (const char* t : {"CD-R", "CD-RW"}) {
    auto it = writeSpeeds.find(t);
    if (it != writeSpeeds.end()) m = std::max(m, it->second);
  }
  return m;
}
int DriveIdentity::maxWriteDVD() const {
  int m = 0;
  for (const auto& [t, s] : writeSpeeds)
    if (isDvdMedium(t)) m = std::max(m, s);
  return m;
}
// A medium listed with speed 0 counts as not writable, which is also how a speed that is not a
// number ends up after atoi.
bool DriveIdentity::writes(const std::string& m) const {
  auto it = writeSpeeds.find(m);
  return it != writeSpeeds.end() && it->second > 0;
}
bool DriveIdentity::reads(const std::string& m) const {
  return isDvdMedium(m) ? readDVD > 0 : readCD > 0;
}

// Relies on the tracks being in disc order, as the last entry alone decides.
long DriveState::endOfData() const {
  return tracks.empty() ? 0 : tracks.back().start + tracks.back().length;
}
// A DVD continues at the next multiple of 16 sectors: an end of 100 gives 112, an end of 112
// stays. A CD needs a gap between sessions, larger after the first one: an end of 1000 in a single
// session gives 12400, with more sessions 7900.
long DriveState::nextWritable() const {
  if (tracks.empty()) return 0;
  long end = endOfData();
  if (isDvdMedium(medium)) return (end + 15) / 16 * 16;
  return end + (sessions() == 1 ? 11400 : 6900);
}
long DriveState::lastSessionStart() const {
  if (tracks.empty()) return 0;
  int s = tracks.back().session;
  for (const Track& t : tracks)
    if (t.session == s) return t.start;
  return 0;
}
// The session gap can lead past the end of the disc. A CD-R with one session ending at 355000
// would continue at 366400, beyond 359846, so the result is held at 0.
long DriveState::freeBlocks() const { return std::max(0L, capacity - nextWritable()); }

// "CD-R:16,CD-RW:10" under "writes" becomes two speed entries; parts without a colon are skipped,
// among them the empty one that an absent key yields. A drive without a name takes its folder's.
static DriveIdentity identityFrom(const std::string& name, const KeyValues& kv) {
  DriveIdentity id;
  auto get = [&](const char* k, const char* d) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string(d) : it->second;
  };
  id.name = get("name", name.c_str());
  id.vendor = get("vendor", "VIDISIM");
  id.product = get("product", "CD-RW SIM");
  id.revision = get("revision", "1.00");
  id.bus = get("bus", "0,0,0");
  id.rawdev = get("rawdev", "/dev/scd0");
  id.kind = get("kind", "cd");
  for (const std::string& p : split(get("writes", ""), ',')) {
    size_t c = p.find(':');
    if (c == std::string::npos) continue;
    id.writeSpeeds[trim(p.substr(0, c))] = atoi(p.c_str() + c + 1);
  }
  id.readCD = atoi(get("readCD", "40").c_str());
  id.readDVD = atoi(get("readDVD", "0").c_str());
  return id;
}

// The reverse of Drive::save(). With no state file the defaults give a closed, empty drive with
// autoload off.
static DriveState stateFrom(const KeyValues& kv) {
  DriveState st;
  auto get = [&](const char* k, const char* d) {
    auto it = kv.find(k);
    return it == kv.end() ? std::string(d) : it->second;
  };
  st.trayOpen = get("tray", "closed") == "open";
  st.trayOpenedAt = atof(get("trayOpenedAt", "0").c_str());
  st.medium = get("medium", "none");
  // The file says "none" where the state in memory uses an empty string; save() turns it back.
  if (st.medium == "none") st.medium.clear();
  st.capacity = atol(get("capacity", "0").c_str());
  st.closed = get("closed", "0") == "1";
  st.formatted = get("formatted", "0") == "1";
  st.readyAt = atof(get("readyAt", "0").c_str());
  st.autoload = get("autoload", "off");
  // Only the copy in the drive folder: a path that a member of the farm's group wrote
  // here would make the programs read any file their user may read.
  st.autoloadImage = get("autoloadImage", "") == kAutoloadImageName ? kAutoloadImageName : "";
  st.failAt = atol(get("failAt", "-1").c_str());
  st.weakAt = atol(get("weakAt", "-1").c_str());
  for (const auto& [k, v] : kv)
    if (k.rfind("text.", 0) == 0 && !v.empty()) st.text[k.substr(5)] = v;
  int n = atoi(get("tracks", "0").c_str());
  for (int i = 1; i <= n; ++i) {
    auto f = split(get(("track" + std::to_string(i)).c_str(), ""), ',');
    // An incomplete track line is dropped and the tracks after it move up, so the position in the
    // list may differ from the number in the file.
    if (f.size() < 4) continue;
    Track t;
    t.start = atol(f[0].c_str());
    t.length = atol(f[1].c_str());
    t.audio = f[2] == "audio";
    t.session = atoi(f[3].c_str());
    st.tracks.push_back(t);
  }
  return st;
}

Drive::Drive(std::string dir, DriveIdentity id, DriveState st)
    : dir_(std::move(dir)), id_(std::move(id)), st_(std::move(st)) {}

std::string Drive::audioPath(int trackNo) const { return dir_ + fmt("/track%02d.cdda", trackNo); }

// Replaces the whole state.conf, so a field added here needs its counterpart in stateFrom and the
// other way round, or it is lost at the next load and save.
void Drive::save() const {
  KeyValues kv;
  kv["tray"] = st_.trayOpen ? "open" : "closed";
  kv["trayOpenedAt"] = fmt("%.3f", st_.trayOpenedAt);
  kv["medium"] = st_.medium.empty() ? "none" : st_.medium;
  kv["capacity"] = std::to_string(st_.capacity);
  kv["closed"] = st_.closed ? "1" : "0";
  kv["formatted"] = st_.formatted ? "1" : "0";
  kv["readyAt"] = fmt("%.3f", st_.readyAt);
  kv["autoload"] = st_.autoload;
  kv["autoloadImage"] = st_.autoloadImage;
  kv["failAt"] = std::to_string(st_.failAt);
  kv["weakAt"] = std::to_string(st_.weakAt);
  for (const auto& [k, v] : st_.text) {
    // A line break inside a text would start a new line in state.conf and be parsed as a key of
    // its own.
    std::string one;   // one line each
    for (char c : v) one += (c == '\n' || c == '\r') ? ' ' : c;
    kv["text." + k] = one;
  }
  kv["tracks"] = std::to_string(st_.tracks.size());
  for (size_t i = 0; i < st_.tracks.size(); ++i) {
    const Track& t = st_.tracks[i];
    kv["track" + std::to_string(i + 1)] =
        fmt("%ld,%ld,%s,%d", t.start, t.length, t.audio ? "audio" : "data", t.session);
  }
  writeKeyValues(dir_ + "/state.conf", kv);
}

// Empties the contents but leaves medium, capacity and the formatted flag to the caller, which
// sets them next.
void Drive::clearDisc() {
  st_.tracks.clear();
  st_.text.clear();
  st_.closed = false;
  // An image that is empty already is left alone: the autoload user clears
  // a drive twice in a row (the tray is filled, then the blank the tool
  // looks for goes in), and only the first has anything to cut.
  struct stat sb{};
  // Truncation is skipped just for a regular file of size 0. A missing image goes through
  // truncateFarmFile as well and is created by it.
  int dfd = farmDirFd(dir_);
  if (dfd < 0 || fstatat(dfd, "disc.img", &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode) ||
      sb.st_size != 0)
    truncateFarmFile(imagePath(), 0);
  for (int i = 1; i <= 99; ++i) removeFarmFile(audioPath(i));
}

// Also closes the tray, but leaves readyAt alone; callers that want a spin-up time use
// setReadyDelay. The type is not compared with what the drive can handle.
void Drive::insertBlank(const std::string& type) {
  clearDisc();
  st_.medium = type;
  st_.capacity = defaultCapacity(type);
  st_.formatted = false;
  st_.trayOpen = false;
}

// The image is a file of the user's choice outside the farm's rules, so a plain open is used here
// and links are followed.
void Drive::insertImage(const std::string& type, const std::string& imageFile) {
  int in = open(imageFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot read " + imageFile);
  try {
    insertImageFrom(type, in);
  } catch (...) {
    close(in);
    throw;
  }
  close(in);
}

// Copies the file into the drive folder under the one name that stateFrom accepts; an empty
// argument removes the copy. The earlier copy stays in place until the rename, so a failed copy
// leaves it usable. The caller still has to save().
void Drive::setAutoloadImage(const std::string& file) {
  const std::string copy = dir_ + "/" + kAutoloadImageName;
  if (file.empty()) {
    removeFarmFile(copy);
    st_.autoloadImage.clear();
    return;
  }
  int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot read " + file);
  const std::string tmp = copy + ".tmp." + std::to_string(getpid());
  removeFarmFile(tmp);
  try {
    // Created exclusively first, so that copyIntoImage, which opens by name without O_EXCL, writes
    // into a file made here.
    int out = openFarmFile(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) throw std::runtime_error("cannot write " + tmp);
    close(out);
    copyIntoImage(in, tmp, 0, -1);
  } catch (...) {
    close(in);
    removeFarmFile(tmp);
    throw;
  }
  close(in);
  int dfd = farmDirFd(dir_);
  if (dfd < 0 || renameat(dfd, leafOf(tmp).c_str(), dfd, kAutoloadImageName) != 0) {
    removeFarmFile(tmp);
    throw std::runtime_error("cannot write " + copy);
  }
  st_.autoloadImage = kAutoloadImageName;
}

// Reads from the current position of `in`, which stays the caller's to close. The source is
// checked before insertBlank, so an unusable one does not cost the disc already in the drive.
void Drive::insertImageFrom(const std::string& type, int in) {
  struct stat sb{};
  if (fstat(in, &sb) != 0 || S_ISDIR(sb.st_mode)) throw std::runtime_error("cannot read the image");
  insertBlank(type);
  long long n = copyIntoImage(in, imagePath(), 0, -1);
  // Rounds up to whole sectors: 2048 bytes make 1 sector, 2049 make 2.
  long sectors = long((n + 2047) / 2048);
  Track t;
  t.start = 0;
  t.length = sectors;
  st_.tracks.push_back(t);
  // A pressed disc is as large as its contents; a written one keeps its blank capacity.
  if (isPressed(type)) st_.capacity = sectors;
  st_.closed = true;
  st_.formatted = type == "DVD+RW";
}

// Builds a small volume with genisoimage and inserts it as a closed disc. If the temporary folder,
// the child process or the insertion fails, the fallback at the end still delivers a disc that is
// not blank.
void Drive::insertWritten(const std::string& type) {
  // A private folder of our own outside the farm for the volume's tree and the image:
  // nothing a member of the farm's group placed in the farm is written through.
  std::string tmpl = "/tmp/vd-written.XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating zero.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  bool made = false;
  if (mkdtemp(name.data())) {
    std::string work = name.data(), tree = work + "/tree", iso = work + "/written.iso";
    mkdir(tree.c_str(), 0700);
    {
      // The inner block closes the stream, so the text is written out before genisoimage reads the
      // tree.
      std::ofstream f(tree + "/README.TXT");
      f << "A disc written before.\n";
    }
    pid_t pid = fork();
    // If the program cannot be started, the child leaves with 127 and the parent takes the
    // fallback. _exit keeps the child from flushing output buffers it inherited from the parent.
    if (pid == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execl("/usr/bin/genisoimage", "genisoimage", "-quiet", "-r", "-V", "WRITTEN", "-p", "someone else", "-o",
            iso.c_str(), tree.c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      try {
        insertImage(type, iso);
        made = true;
      } catch (const std::exception&) {
      }
    }
    // Files go before their folders, as rmdir removes empty folders alone.
    unlink((tree + "/README.TXT").c_str());
    rmdir(tree.c_str());
    unlink(iso.c_str());
    rmdir(work.c_str());
  }
  if (!made) {
    // Without genisoimage: a closed session of zero sectors, which still is no blank disc.
    insertBlank(type);
    // 32 * 2048 = 65536 zero bytes, matching the length of the track recorded next.
    truncateFarmFile(imagePath(), 32 * 2048);
    st_.tracks.push_back(Track{0, 32, false, 1});
    if (isPressed(type)) st_.capacity = 32;
    st_.closed = true;
    st_.formatted = type == "DVD+RW";
  }
}

// A placeholder medium for autoload "auto": the tray is closed, but which disc lies in it is
// settled by applyAutoload once a tool says what it looks for. It is not in kMedia, so
// isKnownMedium refuses it.
const char* const kUndecided = "undecided";
const char* const kAutoloadImageName = "autoload.img";

// The autoload image, when there is one: the copy in the drive folder only.
static int openAutoloadImage(const std::string& dir, const std::string& name) {
  if (name != kAutoloadImageName) return -1;
  return openFarmFile(dir + "/" + kAutoloadImageName, O_RDONLY);
}

// False means there is no image and the caller picks another disc; a failure while copying an
// existing image throws instead.
bool Drive::insertAutoloadImage(const std::string& type) {
  int image = openAutoloadImage(dir_, st_.autoloadImage);
  if (image < 0) return false;
  try {
    insertImageFrom(type, image);
  } catch (...) {
    close(image);
    throw;
  }
  close(image);
  return true;
}

// Returns true when a disc was provided or kept and the tray closed. It checks neither that the
// tray is open nor how long it has been; applyAutoload does that before calling.
bool Drive::fillTray(bool instantPace) {
  if (st_.autoload.empty() || st_.autoload == "off") return false;
  const bool written = st_.hasMedium() && st_.medium != kUndecided && !st_.blank();
  if (id_.kind == "reader") {
    // The master goes back into the reader; an empty reader gets the autoload image,
    // else (auto) a written CD-ROM or (a type) a disc of that type.
    if (!st_.hasMedium()) {
      const std::string type = st_.autoload == "auto" ? "CD-ROM" : st_.autoload;
      if (!insertAutoloadImage(type)) {
        if (st_.autoload == "auto") insertWritten(type);
        else insertBlank(type);
      }
    }
  } else if (st_.autoload == "auto") {
    // The user of a demo without hands takes out whatever the drive ejected.
    clearDisc();
    st_.medium = kUndecided;
    st_.capacity = 0;
    st_.formatted = false;
  } else if (written) {
    // A written disc stays in the open tray until somebody takes it out.
    return false;
  } else if (!insertAutoloadImage(st_.autoload)) {
    insertBlank(st_.autoload);
  }
  st_.trayOpen = false;
  // Two seconds of spin-up at a realistic pace, none at the instant pace.
  setReadyDelay(instantPace ? 0 : 2);
  return true;
}

// Unlike insertBlank it leaves the tray as it is.
void Drive::removeMedium() {
  clearDisc();
  st_.medium.clear();
  st_.capacity = 0;
  st_.formatted = false;
}

// Stores a point in time rather than a duration, so other processes can work out the remaining
// wait; 0 means ready at once.
void Drive::setReadyDelay(double seconds) { st_.readyAt = seconds > 0 ? nowSeconds() + seconds : 0; }

// Waits until no other holder is left; a signal during the wait starts it again. An flock belongs
// to the open file, and each DriveLock opens its own, so a second one for the same drive in the
// same process would wait for the first forever.
DriveLock::DriveLock(const std::string& driveDir) {
  fd_ = openFarmFile(driveDir + "/lock", O_RDWR | O_CREAT);
  if (fd_ >= 0) {
    while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}
DriveLock::~DriveLock() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
  }
}

static std::string exeDir() {
  char buf[4096];
  // readlink does not terminate its result, hence the byte kept free for the zero.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string p(buf);
  size_t s = p.rfind('/');
  return s == std::string::npos ? "." : p.substr(0, s);
}

// farmDirFd refuses a path that is itself a link, so a root given as a link is resolved here. A
// root that cannot be resolved is kept as given.
Farm::Farm(std::string root) : root_(std::move(root)) {
  char real[PATH_MAX];
  if (!root_.empty() && realpath(root_.c_str(), real)) root_ = real;
}

// The environment variable wins over the first line of farm.path beside the program. A result does
// not mean that the folder exists.
std::optional<Farm> Farm::locate() {
  // Started set-user-id, the program takes its farm from the file beside it only.
  const char* env = startedPrivileged() ? nullptr : getenv("VIDIVOVAD_FARM");
  if (env && *env) return Farm(env);
  std::ifstream in(exeDir() + "/farm.path");
  std::string line;
  if (in && std::getline(in, line) && !trim(line).empty()) return Farm(trim(line));
  return std::nullopt;
}

// A drive is a real folder (no link) holding a regular drive.conf.
static bool isDriveDir(const std::string& dir) {
  struct stat sb{};
  int fd = farmDirFd(dir);
  return fd >= 0 && fstatat(fd, "drive.conf", &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode);
}

// A root that cannot be listed gives no drives rather than an error. The sorting also fixes which
// drive find() returns when two would match.
std::vector<std::string> Farm::driveNames() const {
  std::vector<std::string> names;
  try {
    for (const std::string& n : vd::listDirectory(root_))
      if (isDriveDir(root_ + "/" + n)) names.push_back(n);
  } catch (const vd::FileError&) {
    return names;
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The name must be a single component, so a drive cannot be loaded from outside the root. The
// configuration and state are read once; later changes on disk are not seen by the returned Drive.
std::optional<Drive> Farm::load(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  std::string dir = root_ + "/" + name;
  if (!isDriveDir(dir)) return std::nullopt;
  return Drive(dir, identityFrom(name, readKeyValues(dir + "/drive.conf")),
               stateFrom(readKeyValues(dir + "/state.conf")));
}

std::vector<Drive> Farm::all() const {
  std::vector<Drive> v;
  for (const auto& n : driveNames())
    if (auto d = load(n)) v.push_back(*d);
  return v;
}

// Accepts the bus address, raw device, folder name or full folder path. The aliases work by
// cutting the prefix: "/dev/scd0" leaves "0", so "/dev/sr0" matches it too.
std::optional<Drive> Farm::find(const std::string& dev) const {
  const std::string& want = dev;
  for (const auto& n : driveNames()) {
    auto d = load(n);
    if (!d) continue;
    const auto& id = d->id();
    if (want == id.bus || want == id.rawdev || want == n || want == d->dir()) return d;
    // The block device of a SCSI CD drive goes by two names: /dev/scdN and /dev/srN.
    if (id.rawdev.rfind("/dev/scd", 0) == 0 && want == "/dev/sr" + id.rawdev.substr(8)) return d;
    // "ATAPI:0,0,0" also answers to "ATA:0,0,0"; a bare SCSI address never matches an ATAPI drive.
    if (id.bus.rfind("ATAPI:", 0) == 0 && want == "ATA:" + id.bus.substr(6)) return d;
  }
  return std::nullopt;
}

std::string Farm::pace() const {
  auto kv = readKeyValues(root_ + "/farm.conf");
  auto it = kv.find("pace");
  return it == kv.end() ? "instant" : it->second;
}

// Reads the file before writing it, so other keys in farm.conf are kept.
void Farm::setPace(const std::string& p) const {
  auto kv = readKeyValues(root_ + "/farm.conf");
  kv["pace"] = p;
  writeKeyValues(root_ + "/farm.conf", kv);
}

// On a folder that already holds a drive this overwrites its identity, resets its state and
// empties its image.
void Farm::createDrive(const std::string& dir, const DriveIdentity& id) {
  if (!makeFarmDir(dir)) throw std::runtime_error("cannot create " + dir);
  KeyValues kv;
  kv["name"] = id.name;
  kv["vendor"] = id.vendor;
  kv["product"] = id.product;
  kv["revision"] = id.revision;
  kv["bus"] = id.bus;
  kv["rawdev"] = id.rawdev;
  kv["kind"] = id.kind;
  std::string w;
  // Builds the list that identityFrom splits again, such as "CD-R:16,CD-RW:10".
  for (const auto& [t, s] : id.writeSpeeds) w += (w.empty() ? "" : ",") + t + ":" + std::to_string(s);
  kv["writes"] = w;
  kv["readCD"] = std::to_string(id.readCD);
  kv["readDVD"] = std::to_string(id.readDVD);
  writeKeyValues(dir + "/drive.conf", kv);
  Drive d(dir, id, DriveState{});
  d.save();
  truncateFarmFile(d.imagePath(), 0);
}

// Works in two steps that may both happen in one call: fillTray closes the tray, in "auto" mode on
// an undecided disc, then the first entry of `look` that the drive can handle settles the medium.
// If none fits, the disc stays undecided for a later call. True tells the caller that there is a
// new state to save.
bool applyAutoload(Drive& d, bool instantPace, const Look& look) {
  DriveState& st = d.state();
  bool changed = false;
  if (st.trayOpen && !st.autoload.empty() && st.autoload != "off") {
    double delay = instantPace ? 0.0 : 2.0;   // a person needs a moment to swap the disc
    if (nowSeconds() - st.trayOpenedAt < delay) return false;
    changed = d.fillTray(instantPace);
  }
  if (st.medium == kUndecided && !st.trayOpen) {
    for (const Want& w : look) {
      // A reader is judged by what it can read, any other drive by what it can write.
      if (d.id().kind == "reader" ? !d.id().reads(w.type) : !d.id().writes(w.type)) continue;
      if (w.written) d.insertWritten(w.type);
      else d.insertBlank(w.type);
      changed = true;
      break;
    }
  }
  return changed;
}

void paceSleep(const Farm& farm, double seconds) {
  if (seconds <= 0 || farm.instant()) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Inverts every bit of one sector, so a second call restores it. A sector that is not fully
// present in the image gives false and nothing is written.
bool spoilSector(const std::string& image, long lba) {
  int fd = openFarmFile(image, O_RDWR);
  if (fd < 0) return false;
  char buf[2048];
  bool ok = pread(fd, buf, sizeof buf, off_t(lba) * 2048) == (ssize_t)sizeof buf;
  if (ok) {
    for (char& c : buf) c = char(~c);
    ok = pwrite(fd, buf, sizeof buf, off_t(lba) * 2048) == (ssize_t)sizeof buf;
  }
  close(fd);
  return ok;
}

// Writes from sector `lba` on and returns the number of bytes copied; a negative maxBytes means up
// to the end of the input. The image is not truncated, so data outside the written range remains,
// and starting beyond its end leaves zeros in between. `inFd` stays open for the caller.
long long copyIntoImage(int inFd, const std::string& image, long lba, long long maxBytes,
                        const std::function<void(long long)>& progress) {
  // An empty image name discards the data (the laser is off).
  int out = image.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC) : openFarmFile(image, O_WRONLY | O_CREAT);
  if (out < 0) throw std::runtime_error("cannot open " + image);
  if (!image.empty() && lseek(out, off_t(lba) * 2048, SEEK_SET) < 0) {
    close(out);
    throw std::runtime_error("cannot seek " + image);
  }
  std::vector<char> buf(1 << 16);
  long long total = 0;
  while (maxBytes < 0 || total < maxBytes) {
    size_t want = buf.size();
    // Shortens the last piece so that no byte beyond the limit is taken from the input: with
    // 100000 bytes allowed, the second read asks for at most 34464 after a full first one of
    // 65536.
    if (maxBytes >= 0 && (long long)want > maxBytes - total) want = size_t(maxBytes - total);
    ssize_t n = read(inFd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        close(out);
        throw std::runtime_error("cannot write " + image);
      }
      off += w;
    }
    total += n;
    if (progress) progress(total);
  }
  close(out);
  return total;
}

}  // namespace vd::sim
