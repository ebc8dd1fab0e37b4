// The virtual drive farm: the state shared by simdrive and the tool stand-ins.
//
// A farm is a directory:
//   FARM/farm.conf            pace=instant|real
//   FARM/<drive>/drive.conf   identity (name, vendor, product, revision, bus, rawdev,
//                             kind, write speeds, read speeds)
//   FARM/<drive>/state.conf   tray, medium, tracks, CD-TEXT, autoload (rewritten by every change)
//   FARM/<drive>/disc.img     the disc contents, 2048-byte sectors at their LBA (sparse)
//   FARM/<drive>/trackNN.cdda raw audio data of audio track NN
//   FARM/<drive>/lock         flock()ed while state.conf is read-modified-written
// The farm is found through $VIDIVOVAD_FARM or a file "farm.path" beside the program
// (only the file when the program was started set-user-id or set-group-id).
//
// Sharing rule: every program that acts on the farm may run as another user and with
// any umask (the daemon's user, an administrator's simdrive, a second member of the
// farm's group). So every file a program of the farm makes or rewrites gets mode 0660
// and every folder 02770, explicitly, and both take the group of the folder they are in:
// whoever is in the farm's group can read and change the whole farm, nobody else can
// read a disc.
// A member of the group may change any file of the farm, so no file of the farm names
// another file that a program would open: a folder of the farm is opened once, never
// through a symbolic link, and kept; its files are opened relative to that descriptor,
// never through a link, and only when they are regular files with one name (no hard
// link to a file outside). A drive folder that is a link is no drive, and an autoload
// image is a copy in the drive folder: nothing a program reads or writes leaves the farm.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vd::sim {

using KeyValues = std::map<std::string, std::string>;

// The first act of every program of the farm. None of them needs other rights than
// its caller's: a program installed set-user-id root (the daemon's checks ask for that
// mode on disk) gives the borrowed user and group up for good. Returns whether the
// program was started so; from then on startedPrivileged() says it, and nothing is
// taken from the environment (no farm, no program path).
bool dropPrivileges();
bool startedPrivileged();

// The descriptor of a folder of the farm: opened on first use (its last component
// never through a symbolic link) and kept for the life of the process, so that a
// folder renamed or replaced meanwhile does not redirect later opens. -1 when the
// path is no real folder.
int farmDirFd(const std::string& dir);
// Opens a file of the farm relative to the kept descriptor of its folder, never through
// a symbolic link, and only a regular file with a single name (a FIFO or device, a hard
// link are refused with EINVAL). With O_CREAT the file is shared as the sharing rule
// says (also when it existed). -1 and errno on failure.
int openFarmFile(const std::string& path, int flags);
// Gives an open file of the farm its mode 0660 and the group of the folder it is in.
void shareFarmFile(int fd, const std::string& path);
// Makes a folder of the farm (02770, the group of its parent); true when it is one.
bool makeFarmDir(const std::string& dir);
// Removes a drive folder with the files in it.
void removeFarmDir(const std::string& dir);
// Removes a file of the farm (relative to its folder's kept descriptor).
void removeFarmFile(const std::string& path);
// Truncates a file of the farm to the given length (made when missing).
void truncateFarmFile(const std::string& path, long long length);

KeyValues readKeyValues(const std::string& path);           // a farm file; missing -> empty
KeyValues parseKeyValues(const std::string& text);
void writeKeyValues(const std::string& path, const KeyValues& kv);  // atomic rename

// The name, in the drive folder, of the copy of the autoload image that
// `simdrive autoload DRIVE TYPE --image FILE` makes; state.conf names nothing else.
extern const char* const kAutoloadImageName;

struct Track {
  long start = 0;    // LBA
  long length = 0;   // sectors
  bool audio = false;
  int session = 1;
};

// Medium types: CD-R CD-RW CD-ROM DVD-R DVD-RW DVD+R DVD+RW DVD-ROM
bool isKnownMedium(const std::string& type);
bool isDvdMedium(const std::string& type);
bool isErasable(const std::string& type);      // CD-RW DVD-RW DVD+RW
bool isPressed(const std::string& type);       // CD-ROM DVD-ROM
long defaultCapacity(const std::string& type); // sectors
int profileOf(const std::string& type);        // MMC profile number, 0 none

struct DriveIdentity {
  std::string name;       // folder name
  std::string vendor;     // 8 chars
  std::string product;    // 16 chars
  std::string revision;   // 4 chars
  std::string bus;        // "0,0,0" or "ATAPI:0,1,0"
  std::string rawdev;     // "/dev/scd0"
  std::string kind;       // cd | dvd | reader
  std::map<std::string, int> writeSpeeds;  // medium type -> max x (CD-R, CD-RW, DVD-R, ...)
  int readCD = 40;        // max CD read speed (x)
  int readDVD = 0;        // max DVD read speed (x), 0 = no DVD reading

  int maxWriteCD() const;     // best of CD-R / CD-RW
  int maxWriteDVD() const;    // best of the DVD types
  bool writes(const std::string& medium) const;
  bool reads(const std::string& medium) const;
};

struct DriveState {
  bool trayOpen = false;
  double trayOpenedAt = 0;   // epoch seconds
  std::string medium;        // empty: no medium in the tray
  long capacity = 0;
  bool closed = false;       // finalized (no further session)
  bool formatted = false;    // DVD+RW / DVD-RW restricted overwrite
  double readyAt = 0;        // the drive reports "becoming ready" before this time
  std::vector<Track> tracks;
  std::string autoload = "off";
  std::string autoloadImage;  // kAutoloadImageName or empty: any other text in state.conf is ignored
  long failAt = -1;          // the next write reaching this sector fails (medium error), -1 none
  long weakAt = -1;          // the next write over this sector stores it damaged, unnoticed, -1 none
  // CD-TEXT of the disc: "title", "performer", "songwriter", "composer", "arranger",
  // "message" followed by "." and the track number, 0 for the whole disc.
  std::map<std::string, std::string> text;

  bool hasMedium() const { return !medium.empty(); }
  bool blank() const { return tracks.empty(); }
  int sessions() const { return tracks.empty() ? 0 : tracks.back().session; }
  long endOfData() const;       // first sector after the last track
  long nextWritable() const;    // where the next session/track would start
  long lastSessionStart() const;
  long freeBlocks() const;      // capacity - nextWritable (>= 0)
};

double nowSeconds();

class Farm;

// One drive. Drives are loaded, changed and saved under the drive's lock;
// a long write loads at the start and saves once at the end.
class Drive {
public:
  Drive(std::string dir, DriveIdentity id, DriveState st);
  const std::string& dir() const { return dir_; }
  const DriveIdentity& id() const { return id_; }
  DriveState& state() { return st_; }
  const DriveState& state() const { return st_; }
  std::string imagePath() const { return dir_ + "/disc.img"; }
  std::string audioPath(int trackNo) const;
  void save() const;                 // writes state.conf (caller holds the lock)

  // Media handling used by simdrive and the tools.
  void insertBlank(const std::string& type);
  // A pressed or written disc holding a file the caller names (read with the caller's rights).
  void insertImage(const std::string& type, const std::string& imageFile);
  // The autoload image: copies FILE into the drive folder (kAutoloadImageName), or
  // removes the copy for an empty name; names it in the state either way.
  void setAutoloadImage(const std::string& file);
  // A closed disc holding a small ISO 9660 volume made by genisoimage (prepared by
  // "someone else"): a disc that was written before.
  void insertWritten(const std::string& type);
  // The autoload user at an open tray. With a medium type it puts a fresh disc of that
  // type (or the autoload image) into an empty tray, or in place of a blank disc, and
  // closes the tray; a written disc stays in the open tray until somebody takes it out
  // (simdrive eject). "auto" serves a demo without hands: whatever the tray holds is
  // taken out and an undecided disc put in. A reader's disc goes back in; an empty
  // reader is filled. Returns whether it acted (nothing when autoload is off).
  bool fillTray(bool instantPace);
  void removeMedium();
  void clearDisc();                  // remove contents (blanking)
  void setReadyDelay(double seconds);

private:
  void insertImageFrom(const std::string& type, int fd);
  bool insertAutoloadImage(const std::string& type);   // false: there is none
  std::string dir_;
  DriveIdentity id_;
  DriveState st_;
};

// RAII flock() on a drive's lock file.
class DriveLock {
public:
  explicit DriveLock(const std::string& driveDir);
  ~DriveLock();
  DriveLock(const DriveLock&) = delete;
  DriveLock& operator=(const DriveLock&) = delete;
private:
  int fd_ = -1;
};

class Farm {
public:
  // The farm's own folder may be reached through a link (the administrator names it);
  // it is resolved once, and nothing below it is followed.
  explicit Farm(std::string root);
  // $VIDIVOVAD_FARM, else the file farm.path beside the running program; empty when none.
  static std::optional<Farm> locate();
  const std::string& root() const { return root_; }
  std::vector<std::string> driveNames() const;   // sorted
  std::optional<Drive> load(const std::string& name) const;
  // Finds a drive by bus address ("0,1,0", "ATAPI:0,1,0"), raw device, name or folder path.
  std::optional<Drive> find(const std::string& dev) const;
  std::vector<Drive> all() const;
  std::string pace() const;           // "instant" or "real"
  bool instant() const { return pace() != "real"; }
  void setPace(const std::string& pace) const;

  static void createDrive(const std::string& dir, const DriveIdentity& id);
private:
  std::string root_;
};

// The medium type of a disc the "auto" autoload user has put into a writer: a disc of
// a kind not chosen yet. Until a tool needs to know, it answers as a blank disc
// without ATIP; the first tool that writes or blanks (see Look) chooses its kind.
extern const char* const kUndecided;

// What a tool needs to find in a tray that the "auto" autoload user fills, in order of
// preference: the first type the drive writes (a reader: reads) is put in, blank or
// written. An empty look only probes the drive and chooses nothing.
struct Want {
  const char* type;
  bool written;
};
using Look = std::vector<Want>;

// Applies the autoload rule for a tool that looks at the drive: a drive whose tray has
// been open long enough gets its medium from the autoload user (fillTray), and an
// undecided disc becomes what the look asks for. Returns true when the state changed.
bool applyAutoload(Drive& d, bool instantPace, const Look& look = {});

// Sleeps for the given seconds unless the pace is instant.
void paceSleep(const Farm& farm, double seconds);

// Text helpers.
std::string trim(const std::string& s);
std::vector<std::string> split(const std::string& s, char sep);
std::string msf(long frames, char sep2);   // "mm:ss<sep2>ff"
std::string padRight(const std::string& s, size_t n);
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));

// A weak spot of the medium: the sector reads back with every byte inverted.
// Returns false when the image holds no such sector.
bool spoilSector(const std::string& image, long lba);

// Copies sectors of a stream/file into the disc image at an LBA; returns bytes read.
// An empty image name reads the data and throws it away.
long long copyIntoImage(int inFd, const std::string& image, long lba, long long maxBytes,
                        const std::function<void(long long)>& progress = {});

}  // namespace vd::sim
