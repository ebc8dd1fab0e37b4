// simdrive: builds a virtual drive farm and plays the user at its drives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Farm.h"

using namespace vd::sim;

namespace {

// Runs one command against a farm directory and exits with 0 on success, 1 when the operation
// fails and 2 on wrong usage. main settles which farm is meant, except for create, which makes one
// from its own argument. Commands that change a drive find it once to learn its folder, take the
// DriveLock of that folder, find the drive again under the lock, change its state and save it. The
// farm's files carry everything from one run to the next, so a change without save() is lost.
const char* kUsage =
    "usage: simdrive [--farm DIR] COMMAND ...\n"
    "\n"
    "The farm is DIR, else $VIDIVOVAD_FARM, else the path in the file farm.path\n"
    "beside this program.\n"
    "\n"
    "commands:\n"
    "  create DIR [--writer cd|dvd]... [--reader]... [--atapi] [--pace instant|real] [--register]\n"
    "        make a farm in DIR; drives are numbered in the order given and sit at\n"
    "        bus 0, target N (address 0,N,0, raw device /dev/scdN); with --atapi the\n"
    "        drives of the options that follow are on the ATAPI bus instead\n"
    "        (ATAPI:0,N,0, raw device /dev/hdX). Without drive options: a CD writer,\n"
    "        a DVD writer and a reader. --register writes DIR into farm.path beside\n"
    "        the simulators.\n"
    "  list                       one line per drive: name, address, raw device, kind,\n"
    "                             tray, medium, contents, autoload\n"
    "  show DRIVE                 the drive's identity and state as key=value lines\n"
    "  insert DRIVE TYPE [--blank | --image FILE [--appendable] | --written] [--spinup SEC]\n"
    "        put a medium in and close the tray. TYPE: CD-R CD-RW CD-ROM DVD-R DVD-RW\n"
    "        DVD+R DVD+RW DVD-ROM. --blank (default for recordable types) an empty disc;\n"
    "        --image FILE a disc holding FILE as one closed data session (--appendable:\n"
    "        left open for more sessions); --written a closed disc with a small ISO 9660\n"
    "        volume. --spinup SEC: the drive reports \"becoming ready\" for SEC seconds.\n"
    "  eject DRIVE                open the tray and take the medium out\n"
    "  open DRIVE | close DRIVE   open or close the tray, leaving the medium where it is\n"
    "  image DRIVE                print the path of the drive's disc image\n"
    "  autoload DRIVE TYPE [--image FILE] | autoload DRIVE auto [--image FILE] | autoload DRIVE off\n"
    "        whenever the tray of DRIVE was opened and is empty or holds a blank, put a\n"
    "        fresh medium of TYPE in and close the tray (with --image: a disc holding\n"
    "        FILE, which the farm copies now into the drive folder); a written disc\n"
    "        stays in the open tray until it is taken out (eject). auto, for a demo\n"
    "        without hands: whatever the tray holds is taken out, and a writer gets a\n"
    "        disc whose kind the first tool that writes or blanks chooses (cdrecord: a\n"
    "        blank CD-R, a written CD-RW to blank; growisofs -M: a blank DVD+R, -Z: a\n"
    "        written DVD+RW; dvd+rw-format: a written DVD+RW; cdrdao: a blank CD-R);\n"
    "        a reader keeps its disc (an empty one gets FILE or a written CD-ROM)\n"
    "  fail DRIVE SECTOR|off      the next write that reaches SECTOR fails with a medium\n"
    "                             error (cdrecord, growisofs); off: no failure\n"
    "  weak DRIVE SECTOR|off      the next write over SECTOR succeeds, but the sector reads\n"
    "                             back damaged (cdrecord data tracks, growisofs)\n"
    "  pace instant|real          instant: no waiting (tests); real: drive speeds (demos)\n"
    "  blank-append refuse|write  growisofs -M on a blank DVD: refuse as growisofs does\n"
    "                             (default), or write the first session\n"
    "\n"
    "DRIVE is a drive name (see list), its address (0,1,0 or ATAPI:0,1,0) or its raw device.\n";

// Prints to stdout when help was asked for (rc 0) and to stderr after a mistake, and hands rc back
// so that callers can return the call itself.
int usage(int rc) {
  (rc == 0 ? std::cout : std::cerr) << kUsage;
  return rc;
}

// Finds the program's own folder through /proc/self/exe, so neither PATH nor the working directory
// matters: /opt/sim/simdrive gives /opt/sim. If the link cannot be read, the working directory is
// used.
std::string selfDir() {
  char buf[4096];
  // readlink writes no terminating zero, hence the byte held back here and the zero stored behind
  // the n bytes read.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

// Builds the fixed identity of a drive. The index counts over all kinds, so the default farm gets
// cd0, dvd1 and reader2 and no two drives share an address. A kind other than cd or dvd becomes a
// reader, which gets no write speeds.
DriveIdentity identityFor(const std::string& kind, int index, bool atapi) {
  DriveIdentity id;
  id.kind = kind;
  id.vendor = "VIDISIM";
  id.revision = "1.00";
  if (kind == "cd") {
    id.name = "cd" + std::to_string(index);
    id.product = "CD-RW CW-4824";
    id.writeSpeeds = {{"CD-R", 48}, {"CD-RW", 24}};
    id.readCD = 48;
    id.readDVD = 0;
  } else if (kind == "dvd") {
    id.name = "dvd" + std::to_string(index);
    id.product = "DVD+-RW DW-1640";
    id.revision = "2.10";
    id.writeSpeeds = {{"CD-R", 40}, {"CD-RW", 24}, {"DVD-R", 16}, {"DVD-RW", 6}, {"DVD+R", 16}, {"DVD+RW", 8}};
    id.readCD = 40;
    id.readDVD = 16;
  } else {
    id.name = "reader" + std::to_string(index);
    id.product = "DVD-ROM DR-1648";
    id.readCD = 48;
    id.readDVD = 16;
  }
  if (atapi) {
    id.bus = "ATAPI:0," + std::to_string(index) + ",0";
    // Counted from 'a': index 2 becomes /dev/hdc, at address ATAPI:0,2,0.
    id.rawdev = std::string("/dev/hd") + char('a' + index);
  } else {
    id.bus = "0," + std::to_string(index) + ",0";
    id.rawdev = "/dev/scd" + std::to_string(index);
  }
  return id;
}

// Makes or remakes a farm. All options are checked before the disk is touched, so a mistyped one
// leaves an existing farm as it was.
int cmdCreate(std::vector<std::string> args) {
  if (args.empty()) return usage(2);
  std::string dir = args[0];
  // Pairs each kind with the bus in force when its option was read: "--writer cd --atapi --reader"
  // gives a CD writer at 0,0,0 and a reader at ATAPI:0,1,0.
  std::vector<std::pair<std::string, bool>> kinds;
  std::string pace = "instant";
  bool atapi = false, reg = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value fails the bounds test and ends in the unknown option branch.
    if (a == "--writer" && i + 1 < args.size()) {
      std::string k = args[++i];
      if (k != "cd" && k != "dvd") {
        std::cerr << "simdrive: --writer takes cd or dvd\n";
        return 2;
      }
      kinds.push_back({k, atapi});
    } else if (a == "--reader") {
      kinds.push_back({"reader", atapi});
    } else if (a == "--atapi") {
      atapi = true;
    } else if (a == "--pace" && i + 1 < args.size()) {
      pace = args[++i];
    } else if (a == "--register") {
      reg = true;
    } else {
      std::cerr << "simdrive: unknown create option " << a << "\n";
      return 2;
    }
  }
  if (kinds.empty()) kinds = {{"cd", false}, {"dvd", false}, {"reader", false}};
  if (pace != "instant" && pace != "real") return usage(2);
  if (!makeFarmDir(dir)) {
    std::cerr << "simdrive: cannot create " << dir << "\n";
    return 1;
  }
  Farm farm(dir);
  farm.setPace(pace);
  // A farm made again starts afresh: drives of an earlier layout are removed.
  for (const std::string& old : farm.driveNames()) removeFarmDir(dir + "/" + old);
  for (size_t i = 0; i < kinds.size(); ++i) {
    DriveIdentity id = identityFor(kinds[i].first, int(i), kinds[i].second);
    Farm::createDrive(dir + "/" + id.name, id);
  }
  if (reg) {
    // Every program of the farm reads it, whoever runs it.
    std::string path = selfDir() + "/farm.path";
    char real[4096];
    // The path is made absolute because programs started in other working directories read it
    // later; if realpath fails, DIR is written as given.
    std::string text = std::string(realpath(dir.c_str(), real) ? real : dir.c_str()) + "\n";
    // With O_NOFOLLOW the open fails if farm.path is a symbolic link, so the text cannot land in
    // another file.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    // open's mode is cut by the umask and does not apply to a file that exists, so fchmod sets it
    // again. A short write counts as a failure.
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()) || fchmod(fd, 0644) != 0) {
      std::cerr << "simdrive: cannot write " << path << "\n";
      if (fd >= 0) close(fd);
      return 1;
    }
    close(fd);
  }
  for (const Drive& d : farm.all())
    std::cout << d.id().name << " " << d.id().bus << " " << d.id().rawdev << " " << d.id().kind << "\n";
  return 0;
}

// hasMedium() is asked first because blank() is also true for an empty tray, which would then be
// listed as a blank disc.
std::string contents(const DriveState& st) {
  if (!st.hasMedium()) return "-";
  if (st.blank()) return "blank";
  std::string r = fmt("%d session(s) %zu track(s) %ld sectors", st.sessions(), st.tracks.size(), st.endOfData());
  r += st.closed ? " closed" : " appendable";
  return r;
}

// Columns are separated by tabs; SimTest matches the start of a line literally, so their order and
// wording are fixed.
int cmdList(const Farm& farm) {
  for (const Drive& d : farm.all()) {
    const DriveState& st = d.state();
    std::cout << d.id().name << "\t" << d.id().bus << "\t" << d.id().rawdev << "\t" << d.id().kind << "\ttray "
              << (st.trayOpen ? "open" : "closed") << "\t" << (st.hasMedium() ? st.medium : "no medium") << "\t"
              << contents(st) << "\tautoload " << st.autoload << "\n";
  }
  return 0;
}

// Reports a miss itself, so that callers only turn the empty result into exit code 1.
std::optional<Drive> findOrComplain(const Farm& farm, const std::string& name) {
  auto d = farm.find(name);
  if (!d) std::cerr << "simdrive: no drive " << name << " in " << farm.root() << "\n";
  return d;
}

// Prints the two files as they stand on disk instead of the loaded fields, so every key in them
// appears.
int cmdShow(const Farm& farm, const std::string& name) {
  auto d = findOrComplain(farm, name);
  if (!d) return 1;
  for (const auto& [k, v] : readKeyValues(d->dir() + "/drive.conf")) std::cout << k << "=" << v << "\n";
  for (const auto& [k, v] : readKeyValues(d->dir() + "/state.conf")) std::cout << k << "=" << v << "\n";
  std::cout << "image=" << d->imagePath() << "\n";
  return 0;
}

// Checks all arguments first, then fills the drive under its lock. If filling throws, save() is
// not reached.
int cmdInsert(const Farm& farm, std::vector<std::string> args) {
  if (args.size() < 2) return usage(2);
  std::string type = args[1];
  if (!isKnownMedium(type)) {
    std::cerr << "simdrive: unknown medium type " << type << "\n";
    return 2;
  }
  std::string image;
  bool written = false, appendable = false;
  // Negative means that --spinup was not given, so an explicit 0 still overrides the default of
  // the pace.
  double spinup = -1;
  for (size_t i = 2; i < args.size(); ++i) {
    // Needs no action: a recordable type gets a blank when neither --image nor --written is given.
    if (args[i] == "--blank") {
    } else if (args[i] == "--image" && i + 1 < args.size()) {
      image = args[++i];
    } else if (args[i] == "--written") {
      written = true;
    } else if (args[i] == "--appendable") {
      appendable = true;
    } else if (args[i] == "--spinup" && i + 1 < args.size()) {
      spinup = atof(args[++i].c_str());
    } else {
      std::cerr << "simdrive: unknown insert option " << args[i] << "\n";
      return 2;
    }
  }
  // This first lookup only yields the folder to lock. The drive is looked up again under the lock,
  // so that save() does not put back state older than a change another process made in between.
  auto d0 = findOrComplain(farm, args[0]);
  if (!d0) return 1;
  DriveLock lock(d0->dir());
  auto d = farm.find(args[0]);
  try {
    // A pressed disc cannot be blank, so without an image it gets the written volume even after
    // --blank. If both --image and --written are given, the image wins.
    if (isPressed(type) && image.empty()) written = true;
    if (written && image.empty()) {
      d->insertWritten(type);
    } else if (!image.empty()) {
      d->insertImage(type, image);
      // Reopens the session of the inserted image; for pressed types the option is passed over, as
      // they take no further session.
      if (appendable && !isPressed(type)) d->state().closed = false;
    } else {
      d->insertBlank(type);
    }
  } catch (const std::exception& e) {
    std::cerr << "simdrive: " << e.what() << "\n";
    return 1;
  }
  d->state().trayOpen = false;
  // Without --spinup, a farm at real pace needs 2 seconds to become ready and an instant one none.
  d->setReadyDelay(spinup >= 0 ? spinup : (farm.instant() ? 0 : 2));
  d->save();
  return 0;
}

// Serves three commands with two flags: eject opens and removes, while open and close leave the
// medium in place.
int cmdTray(const Farm& farm, const std::string& name, bool open, bool remove) {
  auto d0 = findOrComplain(farm, name);
  if (!d0) return 1;
  DriveLock lock(d0->dir());
  auto d = farm.find(name);
  DriveState& st = d->state();
  // Noted only on the change from closed to open; opening an open tray again keeps the earlier
  // time.
  if (open && !st.trayOpen) st.trayOpenedAt = nowSeconds();
  st.trayOpen = open;
  if (remove) d->removeMedium();
  // Only a disc that is drawn in has to spin up; an empty tray has nothing to wait for.
  if (!open && st.hasMedium()) d->setReadyDelay(farm.instant() ? 0 : 2);
  d->save();
  return 0;
}

// Changes just the setting and the stored image. The tray is filled later, when a tool looks at
// the drive.
int cmdAutoload(const Farm& farm, std::vector<std::string> args) {
  if (args.size() < 2) return usage(2);
  std::string type = args[1], image;
  if (type != "off" && type != "auto" && !isKnownMedium(type)) {
    std::cerr << "simdrive: unknown medium type " << type << "\n";
    return 2;
  }
  if (args.size() >= 4 && args[2] == "--image") image = args[3];
  auto d0 = findOrComplain(farm, args[0]);
  if (!d0) return 1;
  DriveLock lock(d0->dir());
  auto d = farm.find(args[0]);
  // Changed in memory only: if copying the image fails, the function returns before save() and the
  // setting on disk stays.
  d->state().autoload = type;
  // The farm keeps a copy of the image: the programs that fill the tray (the daemon's
  // among them) read only files of the farm.
  try {
    // With off, the image name is dropped even if --image was given.
    d->setAutoloadImage(type == "off" ? "" : image);
  } catch (const std::exception& e) {
    std::cerr << "simdrive: " << e.what() << "\n";
    return 1;
  }
  d->save();
  return 0;
}

}  // namespace

// Gives up extra rights before it reads arguments or files. A known command with the wrong number
// of arguments matches no branch and falls through to the usage text at the end.
int main(int argc, char** argv) {
  dropPrivileges();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string farmDir;
  // Recognised only in front of the command; further back it would count as an argument of that
  // command.
  if (args.size() >= 2 && args[0] == "--farm") {
    farmDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage(2);
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(0);
  // Comes before the farm lookup because none need exist yet. It uses its own DIR, not --farm.
  if (cmd == "create") return cmdCreate(args);

  std::optional<Farm> farm;
  if (!farmDir.empty()) farm = Farm(farmDir);
  else farm = Farm::locate();
  if (!farm) {
    std::cerr << "simdrive: no farm: give --farm DIR, set VIDIVOVAD_FARM or write farm.path beside the simulators\n";
    return 1;
  }
  try {
    if (cmd == "list") return cmdList(*farm);
    if (cmd == "show" && args.size() == 1) return cmdShow(*farm, args[0]);
    if (cmd == "insert") return cmdInsert(*farm, args);
    if (cmd == "eject" && args.size() == 1) return cmdTray(*farm, args[0], true, true);
    if (cmd == "open" && args.size() == 1) return cmdTray(*farm, args[0], true, false);
    if (cmd == "close" && args.size() == 1) return cmdTray(*farm, args[0], false, false);
    if (cmd == "image" && args.size() == 1) {
      auto d = findOrComplain(*farm, args[0]);
      if (!d) return 1;
      std::cout << d->imagePath() << "\n";
      return 0;
    }
    if (cmd == "autoload") return cmdAutoload(*farm, args);
    if (cmd == "fail" && args.size() == 2) {
      auto d0 = findOrComplain(*farm, args[0]);
      if (!d0) return 1;
      DriveLock lock(d0->dir());
      auto d = farm->find(args[0]);
      // -1 stands for no sector, as 0 is a sector that can be armed. The write that hits the spot
      // sets it back to -1.
      d->state().failAt = args[1] == "off" ? -1 : atol(args[1].c_str());
      d->save();
      return 0;
    }
    if (cmd == "weak" && args.size() == 2) {
      auto d0 = findOrComplain(*farm, args[0]);
      if (!d0) return 1;
      DriveLock lock(d0->dir());
      auto d = farm->find(args[0]);
      // A field of its own, so a drive can have a failing and a weak sector armed together.
      d->state().weakAt = args[1] == "off" ? -1 : atol(args[1].c_str());
      d->save();
      return 0;
    }
    if (cmd == "blank-append" && args.size() == 1 && (args[0] == "refuse" || args[0] == "write")) {
      // Reads all keys, changes one and writes them all back, so that the farm's other settings
      // survive.
      auto kv = readKeyValues(farm->root() + "/farm.conf");
      kv["blankAppend"] = args[0];
      writeKeyValues(farm->root() + "/farm.conf", kv);
      return 0;
    }
    if (cmd == "pace" && args.size() == 1 && (args[0] == "instant" || args[0] == "real")) {
      farm->setPace(args[0]);
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "simdrive: " << e.what() << "\n";
    return 1;
  }
  return usage(2);
}
