// cdrecord-dummy: answers like cdrecord for a drive of the virtual drive farm.
#include <exception>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Farm.h"
#include "Scsi.h"

using namespace vd::sim;

namespace {

// Prefix of the error messages; run() replaces it with argv[0] before anything is printed.
std::string prog = "cdrecord";

// One track of the command line together with the options that were in force when its name was
// read. A tsize of -1 means that none was given, so the size comes from the source itself.
struct TrackArg {
  std::string source;   // path, "-" for standard input
  bool audio = false;
  bool pad = false;
  long padsize = 0;     // sectors
  long long tsize = -1; // bytes
  bool isosize = false;
};

// The whole command line after parsing. For speed and gracetime -1 stands for "not given", and
// devGiven tells a missing dev= from an empty one. Options that are not recognised are collected
// in bad, and run() refuses to act on the first of them.
struct Args {
  int verbose = 0;
  int scsiVerbose = 0;
  std::string dev;
  bool devGiven = false;
  int speed = -1;
  int gracetime = -1;
  std::string blank;
  bool dummy = false, multi = false, tao = false, dao = false, raw = false;
  bool eject = false, load = false, atip = false, toc = false, msinfo = false, inq = false;
  bool prcap = false, scanbus = false, version = false, help = false, checkdrive = false;
  bool devices = false, overburn = false, nofix = false, fix = false, format = false;
  bool text = false, useinfo = false;   // -text, -useinfo
  std::string textfile, cuefile;
  std::vector<TrackArg> tracks;
  std::vector<std::string> bad;
};

long long parseSize(const std::string& v) {
  // cdrecord sizes: plain bytes, or with a suffix s (sectors), k, m, b (512), f (frames).
  if (v.empty()) return -1;
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  // The suffix is whatever strtoll left over, so "700m" gives 700 * 1048576 = 734003200 bytes and
  // "150s" gives 307200. An unknown suffix is ignored and the number is taken as bytes.
  std::string suf = end ? end : "";
  if (suf == "s") return n * 2048;
  if (suf == "k" || suf == "K") return n * 1024;
  if (suf == "m" || suf == "M") return n * 1024 * 1024;
  if (suf == "b") return n * 512;
  if (suf == "f") return n * 2352;
  return n;
}

Args parseArgs(int argc, char** argv) {
  Args a;
  // These five describe the tracks still to come. audio and pad stay in force until an opposite
  // option, while padsize, tsize and isosize serve one track and are reset once it has been
  // stored.
  bool audio = false, pad = false, isosize = false;
  long padsize = 0;
  long long tsize = -1;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Returns the text after "key=", or nothing when the argument has another key. An empty value
    // still counts as given, which is why the result is an optional and not a plain string.
    auto val = [&](const char* key) -> std::optional<std::string> {
      std::string k = std::string(key) + "=";
      if (s.rfind(k, 0) == 0) return s.substr(k.size());
      return std::nullopt;
    };
    // The order of the tests matters: "-version" and "-verbose" are matched as whole words, while
    // a dash followed by nothing but v counts its letters, so "-vvv" adds 3. Sizes for padsize are
    // turned into sectors at once: "padsize=150s" is 307200 / 2048 = 150, and anything under 2048
    // bytes becomes 0.
    if (s == "-version" || s == "--version") a.version = true;
    else if (s == "-help" || s == "--help" || s == "-h") a.help = true;
    else if (s == "-verbose" || (s.size() >= 2 && s[0] == '-' && s.find_first_not_of('v', 1) == std::string::npos))
      a.verbose += s == "-verbose" ? 1 : int(s.size() - 1);
    else if (s == "-Verbose" || (s.size() >= 2 && s[0] == '-' && s.find_first_not_of('V', 1) == std::string::npos))
      a.scsiVerbose += s == "-Verbose" ? 1 : int(s.size() - 1);
    else if (auto v = val("dev")) { a.dev = *v; a.devGiven = true; }
    else if (auto v = val("speed")) a.speed = atoi(v->c_str());
    else if (auto v = val("gracetime")) a.gracetime = atoi(v->c_str());
    else if (auto v = val("blank")) a.blank = *v;
    else if (auto v = val("tsize")) tsize = parseSize(*v);
    else if (auto v = val("padsize")) padsize = long(parseSize(*v) / 2048);
    else if (auto v = val("textfile")) a.textfile = *v;
    else if (auto v = val("cuefile")) a.cuefile = *v;
    else if (s == "-text") a.text = true;
    else if (s == "-useinfo") a.useinfo = true;
    else if (val("driveropts") || val("fs") || val("ts") || val("timeout") || val("debug") ||
             val("kdebug") || val("kd") || val("driver") || val("pregap") || val("defpregap") ||
             val("mcn") || val("isrc") || val("index") ||
             val("formattype") || val("msifile") || val("minbuf")) {
      // accepted, no effect on the simulated drive
    }
    else if (s == "-dummy") a.dummy = true;
    else if (s == "-multi") a.multi = true;
    else if (s == "-tao") a.tao = true;
    else if (s == "-dao" || s == "-sao") a.dao = true;
    else if (s == "-raw" || s == "-raw96r" || s == "-raw96p" || s == "-raw16" || s == "-clone") a.raw = true;
    else if (s == "-eject") a.eject = true;
    else if (s == "-load" || s == "-lock") a.load = true;
    else if (s == "-atip") a.atip = true;
    else if (s == "-toc") a.toc = true;
    else if (s == "-msinfo") a.msinfo = true;
    else if (s == "-inq") a.inq = true;
    else if (s == "-prcap") a.prcap = true;
    else if (s == "-scanbus") a.scanbus = true;
    else if (s == "-checkdrive") a.checkdrive = true;
    else if (s == "--devices" || s == "-devices") a.devices = true;
    else if (s == "-overburn") a.overburn = true;
    else if (s == "-nofix") a.nofix = true;
    else if (s == "-fix") a.fix = true;
    else if (s == "-format") a.format = true;
    else if (s == "-audio") audio = true;
    else if (s == "-data" || s == "-mode2" || s == "-xa" || s == "-xa1" || s == "-xa2" || s == "-xamix" || s == "-cdi") audio = false;
    else if (s == "-pad") pad = true;
    else if (s == "-nopad") pad = false;
    else if (s == "-isosize") isosize = true;
    else if (s == "-waiti" || s == "-immed" || s == "-force" || s == "-ignsize" || s == "-silent" || s == "-s" || s == "-reset" || s == "-abort" ||
             s == "-setdropts" || s == "-preemp" || s == "-nopreemp" || s == "-copy" || s == "-nocopy" ||
             s == "-scms" || s == "-shorttrack" || s == "-noshorttrack" || s == "-swab") {
      // accepted, no effect on the simulated drive
    }
    else if (s == "-" || s[0] != '-') {
      // The track takes a copy of the options seen so far, so an option placed after a file name
      // affects the tracks behind it and not this one.
      TrackArg t;
      t.source = s;
      // Like cdrecord, a track named *.wav or *.au is audio without "-audio".
      auto endsWith = [&](const char* suf) {
        size_t n = strlen(suf);
        return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suf) == 0;
      };
      t.audio = audio || endsWith(".wav") || endsWith(".au");
      t.pad = pad;
      t.padsize = padsize;
      t.tsize = tsize;
      t.isosize = isosize;
      a.tracks.push_back(t);
      // One-shot options end with this track; otherwise the next one would inherit its length or
      // padding.
      padsize = 0;
      tsize = -1;
      isosize = false;
    } else {
      a.bad.push_back(s);
    }
  }
  return a;
}

// The shared answer for no farm, no dev= and an unknown drive. It prints only; the callers return
// 255 themselves.
void cannotOpen() {
  err(prog + ": No such file or directory. \n"
      "Cannot open SCSI driver!\n"
      "For possible targets try 'cdrecord --devices' or 'cdrecord -scanbus'.\n"
      "For possible transport specifiers try 'cdrecord dev=help'.\n"
      "For IDE/ATAPI devices configuration, see the file README.ATAPI.setup from\n"
      "the cdrecord documentation.\n");
}

const char* usageText =
    "Usage: cdrecord [options] track1...trackn\n"
    "Options:\n"
    "\t-version\tprint version information and exit\n"
    "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
    "\tgracetime=#\tset the grace time before starting to write to #.\n"
    "\ttimeout=#\tset the default SCSI command timeout to #.\n"
    "\tdebug=#,-d\tSet to # or increment misc debug level\n"
    "\t-verbose,-v\tincrement general verbose level by one\n"
    "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
    "\t-silent,-s\tdo not print status of failed SCSI commands\n"
    "\tdriveropts=opt\ta comma separated list of driver specific options\n"
    "\t-checkdrive\tcheck if a driver for the drive is present\n"
    "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
    "\t-inq\t\tdo an inquiry for the drive and exit\n"
    "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
    "\t-overburn\tallow to write more than the official size of a medium\n"
    "\tspeed=#\t\tset speed of drive\n"
    "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
    "\t-load\t\tload the disk and exit (works only with tray loader)\n"
    "\t-eject\t\teject the disk after doing the work\n"
    "\t-dummy\t\tdo everything with laser turned off\n"
    "\t-msinfo\t\tretrieve multi-session info for mkisofs >= 1.10\n"
    "\t-toc\t\tretrieve and print TOC/PMA data\n"
    "\t-atip\t\tretrieve and print ATIP data\n"
    "\t-multi\t\tgenerate a TOC that allows multi session\n"
    "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
    "\t-nofix\t\tdo not fixate disk after writing tracks\n"
    "\t-waiti\t\twait until input is available before opening SCSI\n"
    "\t-tao\t\tWrite disk in TAO mode.\n"
    "\t-dao\t\tWrite disk in SAO mode.\n"
    "\t-sao\t\tWrite disk in SAO mode.\n"
    "\ttsize=#\t\tLength of valid data in next track\n"
    "\tpadsize=#\tAmount of padding for next track\n"
    "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
    "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
    "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
    "\t-isosize\tUse iso9660 file system size for next data track\n"
    "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
    "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
    "\t-nopad\t\tDo not pad data tracks (default)\n"
    "\t-swab\t\tAudio data source is byte-swapped (little-endian/Intel)\n"
    "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
    "The type of the first track is used for the toc type.\n"
    "Currently only form 1 tracks are supported.\n";

const char* blankHelp =
    "Blanking options:\n"
    "\tall\t\tblank the entire disk\n"
    "\tdisc\t\tblank the entire disk\n"
    "\tdisk\t\tblank the entire disk\n"
    "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
    "\ttrack\t\tblank a track\n"
    "\tunreserve\tunreserve a track\n"
    "\ttrtail\t\tblank a track tail\n"
    "\tunclose\t\tunclose last session\n"
    "\tsession\t\tblank last session\n";

// ---- inquiry-like blocks -------------------------------------------------

std::string inquiryBlock(const DriveIdentity& id) {
  // Everything that is neither "dvd" nor "cd" is described as a reader, as profileBlock does with
  // its profile list.
  std::string seems = id.kind == "dvd"    ? "Generic mmc2 DVD-R/DVD-RW."
                      : id.kind == "cd"   ? "Generic mmc CD-RW."
                                          : "Generic mmc2 DVD-ROM.";
  return "Device type    : Removable CD-ROM\n"
         "Version        : 0\n"
         "Response Format: 2\n"
         "Capabilities   : \n"
         "Vendor_info    : '" + vendor8(id) + "'\n"
         "Identifikation : '" + product16(id) + "'\n"
         "Revision       : '" + revision4(id) + "'\n"
         "Device seems to be: " + seems + "\n";
}

std::string driverBlock(const DriveIdentity& id, const DriveState& st) {
  if (id.kind == "reader")
    return "Using generic SCSI-3/mmc   CD-ROM driver (mmc_cd).\n"
           "Driver flags   : MMC-3 SWABAUDIO \n"
           "Supported modes: \n";
  // The DVD driver is named only while a DVD lies in a closed tray. The same drive with a CD, an
  // open tray or no disc falls through to the CD-R/CD-RW driver below, so a caller can see the
  // answer change with the medium.
  if (id.kind == "dvd" && st.hasMedium() && !st.trayOpen && isDvdMedium(st.medium))
    return "Using generic SCSI-3/mmc-2 DVD-R/DVD-RW driver (mmc_mdvd).\n"
           "Driver flags   : SWABAUDIO BURNFREE \n"
           "Supported modes: PACKET SAO\n";
  return "Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n"
         "Driver flags   : MMC-3 SWABAUDIO BURNFREE \n"
         "Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n";
}

std::string profileName(int p) {
  switch (p) {
    case 0x08: return "CD-ROM";
    case 0x09: return "CD-R";
    case 0x0A: return "CD-RW";
    case 0x10: return "DVD-ROM";
    case 0x11: return "DVD-R sequential recording";
    case 0x13: return "DVD-RW restricted overwrite";
    case 0x14: return "DVD-RW sequential recording";
    case 0x1A: return "DVD+RW";
    case 0x1B: return "DVD+R";
    default: return "Reserved/Unknown";
  }
}

std::string profileBlock(const DriveIdentity& id, const DriveState& st) {
  // An open tray counts as no medium. Profile 0 is in none of the lists, so no line is then marked
  // "(current)".
  int cur = (st.hasMedium() && !st.trayOpen) ? profileOf(st.medium) : 0;
  std::vector<int> profiles;
  if (id.kind == "dvd") profiles = {0x11, 0x14, 0x13, 0x1B, 0x1A, 0x10, 0x0A, 0x09, 0x08};
  else if (id.kind == "cd") profiles = {0x0A, 0x09, 0x08};
  else profiles = {0x10, 0x08};
  std::string r = fmt("Current: 0x%04X (%s)\n", cur, profileName(cur).c_str());
  for (int p : profiles)
    r += fmt("Profile: 0x%04X (%s) %s\n", p, profileName(p).c_str(), p == cur ? "(current)" : "");
  return r;
}

std::string atipBlock(const DriveState& st) {
  bool rw = st.medium == "CD-RW";
  std::string r = "ATIP info from disk:\n";
  r += "  Indicated writing power: 5\n";
  r += rw ? "  Reference speed: 2\n" : "  Reference speed: 4\n";
  r += "  Is not unrestricted\n";
  r += rw ? "  Is erasable\n" : "  Is not erasable\n";
  r += rw ? "  Disk sub type: Ultra High speed+ Rewritable media (3)\n"
          : "  Disk sub type: Medium Type A, high Beta category (A+) (3)\n";
  r += "  ATIP start of lead in:  -11634 (97:26/66)\n";
  // The address is printed twice: as a plain sector number, and as a time that counts the 150
  // sectors (two seconds) before sector 0.
  r += fmt("  ATIP start of lead out: %ld (%s)\n", st.capacity, msf(st.capacity + 150, '/').c_str());
  r += "  1T speed low:  2 1T speed high:  0 (reserved val  0)\n";
  r += "  power mult factor: 0 6\n";
  if (rw) r += "  recommended erase/write power: 0\n";
  r += "  A1 values: 10 0C 80\n";
  r += rw ? "Disk type:    Phase change\n" : "Disk type:    Short strategy type (Phthalocyanine or similar)\n";
  r += "Manuf. index: 3\n";
  r += "Manufacturer: CMC Magnetics Corporation\n";
  return r;
}

// Of the medium types only the two recordable CDs carry an ATIP; for the others doInspect and
// writeDisc leave the block out without an error.
bool hasAtip(const DriveState& st) { return st.medium == "CD-R" || st.medium == "CD-RW"; }

std::string speedText(int kbs) {
  // Single CD speed is 75 sectors of 2352 bytes a second, or 176.4 kB/s. The CD factor is rounded
  // and the DVD factor cut off: 8467 kB/s gives CD 48x and DVD 6x.
  return fmt("%5d kB/s (CD %3dx, DVD %2dx)", kbs, int(kbs / 176.4 + 0.5), kbs / 1385);
}

std::string prcapBlock(const DriveIdentity& id) {
  // Each capability becomes one "Does" or "Does not" line. The lines that depend on the identity
  // follow its speeds; the rest are constants of the simulated drive.
  auto does = [](bool b, const char* what) { return std::string(b ? "  Does " : "  Does not ") + what + "\n"; };
  bool dvd = id.readDVD > 0;
  std::string r = "\nDrive capabilities, per MMC-3 page 2A:\n\n";
  r += does(true, "read CD-R media");
  r += does(id.writes("CD-R"), "write CD-R media");
  r += does(true, "read CD-RW media");
  r += does(id.writes("CD-RW"), "write CD-RW media");
  r += does(dvd, "read DVD-ROM media");
  r += does(dvd, "read DVD-R media");
  r += does(id.writes("DVD-R"), "write DVD-R media");
  r += does(false, "read DVD-RAM media");
  r += does(false, "write DVD-RAM media");
  r += does(id.maxWriteCD() > 0, "support test writing");
  r += "\n";
  r += does(true, "read Mode 2 Form 1 blocks");
  r += does(true, "read Mode 2 Form 2 blocks");
  r += does(true, "read digital audio blocks");
  r += does(true, "restart non-streamed digital audio reads accurately");
  r += does(id.maxWriteCD() > 0, "support Buffer-Underrun-Free recording");
  r += does(true, "read multi-session CDs");
  r += does(true, "read fixed-packet CD media using Method 2");
  r += does(false, "read CD bar code");
  r += does(true, "read R-W subcode information");
  r += does(false, "return R-W subcode de-interleaved and error-corrected");
  r += does(false, "read raw P-W subcode data from lead in");
  r += does(true, "return CD media catalog number");
  r += does(true, "return CD ISRC information");
  r += does(true, "support C2 error pointers");
  r += does(false, "deliver composite A/V data");
  r += "\n";
  r += does(true, "play audio CDs");
  r += "  Number of volume control levels: 256\n";
  r += does(true, "support individual volume control setting for each channel");
  r += does(true, "support independent mute setting for each channel");
  r += does(false, "support digital output on port 1");
  r += does(false, "support digital output on port 2");
  r += "\n";
  r += "  Loading mechanism type: tray\n";
  r += does(true, "support ejection of CD via START/STOP command");
  r += does(false, "lock media on power up via prevent jumper");
  r += does(true, "allow media to be locked in the drive via PREVENT/ALLOW command");
  r += "  Is not currently in a media-locked state\n";
  r += does(false, "support changing side of disk");
  r += does(false, "have load-empty-slot-in-changer feature");
  r += does(false, "support Individual Disk Present feature");
  r += "\n";
  int readKbs = int(id.readCD * 176.4);
  int writeKbs = int(id.maxWriteCD() * 176.4);
  r += "  Maximum read  speed: " + speedText(readKbs) + "\n";
  r += "  Current read  speed: " + speedText(readKbs) + "\n";
  r += "  Maximum write speed: " + speedText(writeKbs) + "\n";
  r += "  Current write speed: " + speedText(writeKbs) + "\n";
  r += "  Rotational control selected: CLV/PCAV\n";
  r += "  Buffer size in KB: 2048\n";
  r += "  Copy management revision supported: 1\n";
  if (writeKbs > 0) {
    std::vector<int> speeds;
    // Lists up to four speeds, each three quarters of the one before and none under 4x: a 48x
    // writer shows 48, 36, 27 and 20.
    for (int s = id.maxWriteCD(); s >= 4 && speeds.size() < 4; s = s * 3 / 4) speeds.push_back(s);
    r += fmt("  Number of supported write speeds: %zu\n", speeds.size());
    // speedText starts with "%5d kB/s", which is 10 characters for a number of up to five digits.
    // Cutting there puts the rotation control between the rate and the bracketed factors.
    for (size_t i = 0; i < speeds.size(); ++i)
      r += fmt("  Write speed # %zu:", i) + " " + speedText(int(speeds[i] * 176.4)).substr(0, 10) +
           " CLV/PCAV" + speedText(int(speeds[i] * 176.4)).substr(10) + "\n";
  }
  return r;
}

std::string verboseStderr(const Args& a) {
  std::string bus = a.dev;
  // -2 stands for "not a bus address". "ATAPI:0,1,0" is read as 0,1,0 after its prefix is dropped,
  // while a device path fails the scan, keeps -2 in all three numbers and gets the extra devname
  // line.
  int b = -2, t = -2, l = -2;
  std::string addr = bus.rfind("ATAPI:", 0) == 0 ? bus.substr(6) : bus;
  if (sscanf(addr.c_str(), "%d,%d,%d", &b, &t, &l) != 3) b = t = l = -2;
  std::string r = "scsidev: '" + a.dev + "'\n";
  if (b == -2) r += "devname: '" + a.dev + "'\n";
  r += fmt("scsibus: %d target: %d lun: %d\n", b, t, l);
  r += "Linux sg driver version: 3.5.36\n";
  r += "Using libscg version 'schily-0.8'.\n";
  r += "SCSI buffer size: 64512\n";
  return r;
}

// ---- farm access ----------------------------------------------------------

struct Opened {
  // drive is a snapshot of the state at opening time. Code that changes the drive later has to
  // find it again under the lock and save that newer copy, or it would undo what other programs
  // did meanwhile.
  Farm farm;
  Drive drive;
};

// Opens the drive of dev=; with applyUserActions the autoload user acts first, and
// an undecided disc becomes what the look asks for.
std::optional<Opened> openDrive(const Args& a, bool applyUserActions = true, const Look& look = {}) {
  auto farm = Farm::locate();
  if (!farm || !a.devGiven) return std::nullopt;
  auto d = farm->find(a.dev);
  if (!d) return std::nullopt;
  if (applyUserActions) {
    DriveLock lock(d->dir());
    // The first find only tells which folder to lock. The state is read again under the lock, so a
    // change made between the two reads is not overwritten by the save, and it is saved only when
    // the autoload rule changed something.
    auto fresh = farm->find(a.dev);
    if (fresh && applyAutoload(*fresh, farm->instant(), look)) fresh->save();
    if (fresh) d = fresh;
  }
  return Opened{*farm, *d};
}

// The command block of TEST UNIT READY, six zero bytes, shared by the failure dump and the -V
// trace.
std::string turCdb = "00 00 00 00 00 00";

// Prints the TEST UNIT READY failure and returns false when no medium is ready.
// A drive that is still spinning up is waited for, as cdrecord does.
bool waitUnitReady(Opened& o) {
  for (;;) {
    Sense s = unitState(o.drive.state());
    if (s.ok()) return true;
    // Sense code 4 means that the unit is not ready yet. The wait is the rest of the spin-up time
    // plus a millisecond, and clearing readyAt in this copy lets the next round report the real
    // state instead of waiting again. The cleared value is not saved here.
    if (s.code == 0x04) {
      double left = o.drive.state().readyAt - nowSeconds();
      if (left > 0 && left < 60) usleep(useconds_t(left * 1e6) + 1000);
      o.drive.state().readyAt = 0;
      continue;
    }
    err(senseDump("test unit ready", turCdb, s));
    err(prog + ": No disk / Wrong disk!\n");
    return false;
  }
}

// ---- detection and inspection --------------------------------------------

int doScanbus(const Args& a) {
  auto farm = Farm::locate();
  if (!farm) {
    cannotOpen();
    return 255;
  }
  // Parallel SCSI and ATAPI drives are scanned separately, so a plain -scanbus leaves out every
  // drive whose address starts with "ATAPI:", and dev=ATAPI shows just those.
  bool atapi = a.devGiven && (a.dev == "ATAPI" || a.dev == "ATA" || a.dev.rfind("ATAPI:", 0) == 0 || a.dev.rfind("ATA:", 0) == 0);
  if (a.verbose) out("TOC Type: 1 = CD-ROM\n");
  if (a.verbose) err("Linux sg driver version: 3.5.36\nUsing libscg version 'schily-0.8'.\nSCSI buffer size: 64512\n");
  // bus number -> target -> drive. The pointers lead into drives, which must therefore stay alive
  // and unchanged until the listing is printed. Of two drives with the same bus and target the
  // later one is shown.
  std::map<int, std::map<int, Drive*>> buses;
  auto drives = farm->all();
  for (Drive& d : drives) {
    std::string bus = d.id().bus;
    bool isAtapi = bus.rfind("ATAPI:", 0) == 0;
    if (isAtapi != atapi) continue;
    int b, t, l;
    if (sscanf(isAtapi ? bus.c_str() + 6 : bus.c_str(), "%d,%d,%d", &b, &t, &l) != 3) continue;
    buses[b][t] = &d;
  }
  for (auto& [b, targets] : buses) {
    out(fmt("scsibus%d:\n", b));
    // A bus has eight target places and each gets a line, with "*" for an empty one. The number in
    // the second column is bus * 100 + target, so target 1 on bus 2 shows 201.
    for (int t = 0; t < 8; ++t) {
      auto it = targets.find(t);
      if (it == targets.end()) {
        out(fmt("\t%d,%d,0\t%3d) *\n", b, t, b * 100 + t));
      } else {
        const DriveIdentity& id = it->second->id();
        out(fmt("\t%d,%d,0\t%3d) '", b, t, b * 100 + t) + vendor8(id) + "' '" + product16(id) + "' '" +
            revision4(id) + "' Removable CD-ROM\n");
      }
    }
  }
  return 0;
}

int doDevices() {
  auto farm = Farm::locate();
  // Without a farm the list is empty, and the overview is printed with 0 drives instead of an
  // error.
  auto drives = farm ? farm->all() : std::vector<Drive>{};
  out(prog + fmt(": Overview of accessible drives (%zu found) :\n", drives.size()));
  out("-------------------------------------------------------------------------\n");
  int i = 0;
  for (const Drive& d : drives)
    out(fmt(" %d  dev='", i++) + d.id().rawdev + "'\trwrw-- : '" + trim(d.id().vendor) + "' '" +
        trim(d.id().product) + "'\n");
  out("-------------------------------------------------------------------------\n");
  return 1;
}

// -V trace of what cdrecord sends while it opens the drive for an inquiry.
std::string inquiryTrace(const Drive& d) {
  // traceCommand names this address in its lines, so it has to be set before the first one is
  // built.
  setTraceAddress(d.id().bus);
  const DriveState& st = d.state();
  Sense tur = unitState(st);
  // The length is passed explicitly because the header holds zero bytes that would end a C string.
  // With 8 + 16 + 4 characters of padded names the block is 36 bytes, the 0x24 asked for by the
  // first inquiry below; 60 zero bytes more make the 0x60 of the second.
  std::string inq = std::string("\x05\x80\x00\x32\x5B\x00\x00\x00", 8) + vendor8(d.id()) + product16(d.id()) + revision4(d.id());
  std::string r;
  r += traceCommand("test unit ready", turCdb, tur);
  r += traceCommand("test unit ready", turCdb, tur);
  r += traceCommand("inquiry", "12 00 00 00 24 00", {}, "Inquiry Data   : " + hexBytes(inq));
  r += traceCommand("inquiry", "12 00 00 00 60 00", {},
                    "Inquiry Data   : " + hexBytes(inq + std::string(60, '\0')));
  // Mode sense header byte 2 is the medium type code: 0x70 no disc / door closed, 0x71 door open.
  int mt = st.trayOpen ? 0x71 : !st.hasMedium() ? 0x70 : 0x00;
  r += traceCommand("test unit ready", turCdb, tur);
  r += traceCommand("mode sense g1", "5A 00 3F 00 00 00 00 00 08 00", {},
                    fmt("Mode Sense Data 00 A6 %02X 00 00 00 00 00", mt));
  r += traceCommand("test unit ready", turCdb, tur);
  r += traceCommand("mode sense g1", "5A 00 2A 00 00 00 00 00 02 00", {},
                    fmt("Mode Sense Data 00 36\nMode Sense Data (converted) 33"));
  r += traceCommand("test unit ready", turCdb, tur);
  return r;
}

// Needs at least one track, since the lead-out line takes its control value from the last one;
// doInspect checks blank() first.
std::string tocText(const DriveState& st) {
  std::string r = fmt("first: 1 last %zu\n", st.tracks.size());
  int n = 1;
  for (const Track& t : st.tracks) {
    // Times count from 150 sectors before sector 0, so lba 0 is shown as 00:02:00. The number in
    // brackets is the same address in 512-byte blocks, four to a sector.
    long f = t.start + 150;
    r += fmt("track:%4d lba: %9ld (%9ld) %02ld:%02ld:%02ld adr: 1 control: %d mode: %d\n", n++, t.start,
             t.start * 4, f / 4500, (f / 75) % 60, f % 75, t.audio ? 0 : 4, t.audio ? -1 : 1);
  }
  // The lead-out begins where the last track ends and is printed like a track, with the same
  // 150-sector shift.
  long lo = st.endOfData();
  long f = lo + 150;
  r += fmt("track:lout lba: %9ld (%9ld) %02ld:%02ld:%02ld adr: 1 control: %d mode: -1\n", lo, lo * 4, f / 4500,
           (f / 75) % 60, f % 75, st.tracks.back().audio ? 0 : 4);
  return r;
}

// The CD-TEXT of the disc after its TOC, as the Schilling tools summarise it: the
// disc's title and performer, then each track's.
std::string cdTextBlock(const DriveState& st) {
  if (st.text.empty()) return "";
  // Looks up keys such as "title.0" for the disc and "performer.3" for track 3; a missing key
  // reads as an empty text.
  auto get = [&](const char* what, size_t n) {
    auto it = st.text.find(std::string(what) + "." + std::to_string(n));
    return it == st.text.end() ? std::string() : it->second;
  };
  auto line = [&](const std::string& head, size_t n) {
    std::string title = get("title", n), performer = get("performer", n);
    // A number with neither title nor performer gets no line. With a performer alone the title is
    // printed as empty quotes.
    if (title.empty() && performer.empty()) return std::string();
    return head + ": '" + title + "'" + (performer.empty() ? "" : "\t[from " + performer + "]") + "\n";
  };
  std::string r = "CD-Text: detected\n";
  r += line("Album title", 0);
  for (size_t n = 1; n <= st.tracks.size(); ++n) r += line(fmt("Track %2zu", n), n);
  return r;
}

void readTocError(bool msinfo) {
  err(senseDump("read toc", msinfo ? "43 00 01 00 00 00 00 00 04 00" : "43 00 00 00 00 00 00 00 04 00",
                {5, 0x24, 0x00, "invalid field in cdb"}));
  // the dump of a read toc carries a resid line before the timing line
}

int doInspect(Args& a) {
  // The tray commands themselves are no occasion for the autoload user to swap the disc:
  // an eject followed at once by a load keeps the disc that was in the tray.
  bool trayOnly = (a.eject || a.load) && !a.atip && !a.toc && !a.msinfo && !a.inq && !a.prcap;
  auto o = openDrive(a, !trayOnly);
  if (!o) {
    if (a.verbose) out("TOC Type: 1 = CD-ROM\n");
    if (!a.devGiven) err("Device was not specified. Trying to find an appropriate drive...\n");
    cannotOpen();
    return 255;
  }
  Drive& d = o->drive;
  const DriveIdentity& id = d.id();

  // Answered before anything else goes to standard output, because the number pair is meant to be
  // read by another program and has to stand alone there. The trace goes to standard error and
  // does not disturb it.
  if (a.msinfo) {
    if (a.scsiVerbose) err(inquiryTrace(d));
    if (!waitUnitReady(*o)) return 255;
    const DriveState& st = d.state();
    // A blank disc has no session to continue: the error goes to standard error, yet the exit code
    // stays 0. A closed recordable disc, by contrast, ends with 255.
    if (st.blank()) {
      readTocError(true);
      err(prog + ": Cannot read session offset\n");
      return 0;
    }
    if (isPressed(st.medium)) {
      out("0,0\n");
      return 0;
    }
    if (st.closed) {
      err(prog + ": Cannot read first writable address\n");
      return 255;
    }
    // The start of the last session and the sector where the next one would begin, the two numbers
    // mkisofs takes with -C.
    out(fmt("%ld,%ld\n", st.lastSessionStart(), st.nextWritable()));
    return 0;
  }

  if (a.verbose) out("TOC Type: 1 = CD-ROM\n");
  if (a.verbose) err(verboseStderr(a));
  if (a.scsiVerbose) err(inquiryTrace(d));
  std::string head = inquiryBlock(id);
  // -inq and -prcap describe the drive and not the disc, so they return before waitUnitReady and
  // work with an empty or open tray.
  if (a.inq) {
    out(head);
    return 0;
  }
  if (a.prcap) {
    out(head + prcapBlock(id));
    return 0;
  }
  const DriveState& st0 = d.state();
  out(head);
  if (a.verbose && id.kind != "reader") out(profileBlock(id, st0));
  out(driverBlock(id, st0));

  if (a.load && !a.atip && !a.toc && !a.eject) {
    DriveLock lock(d.dir());
    // The state is read again under the lock: o was loaded earlier and may be out of date by now.
    auto fresh = o->farm.find(a.dev);
    DriveState& st = fresh->state();
    if (st.trayOpen) {
      // The disc in the tray goes back in; an empty tray is filled by the autoload user.
      if (!st.hasMedium()) fresh->fillTray(o->farm.instant());
      st.trayOpen = false;
      // Under the real pace a disc that was just loaded needs two seconds to become ready. A tray
      // closed without a disc gets no delay, as there is nothing to spin up.
      if (st.hasMedium()) fresh->setReadyDelay(o->farm.instant() ? 0 : 2);
      fresh->save();
    }
    return 0;
  }
  if (a.eject && !a.atip && !a.toc) {
    DriveLock lock(d.dir());
    auto fresh = o->farm.find(a.dev);
    DriveState& st = fresh->state();
    // A tray that is already open keeps its trayOpenedAt. Renewing it with each eject would put
    // off the autoload user, who acts once the tray has been open long enough.
    if (!st.trayOpen) {
      st.trayOpen = true;
      st.trayOpenedAt = nowSeconds();
      fresh->save();
    }
    return 0;
  }
  // Having got this far the drive exists and has a driver, which is what -checkdrive asks; a
  // medium is not needed.
  if (a.checkdrive) return 0;

  // From here on the medium itself is read, so the disc has to be in and spun up.
  if (!waitUnitReady(*o)) return 255;
  const DriveState& st = d.state();
  if (a.verbose) {
    out("Drive buf size : 2097152 = 2048 KB\n");
    out("Current Secsize: 2048\n");
  }
  if (a.atip) {
    if (hasAtip(st)) out(atipBlock(st));
  }
  if (a.toc) {
    if (st.blank()) {
      readTocError(false);
      err(prog + ": Cannot read TOC header\n" + prog + ": Cannot read TOC/PMA\n");
    } else {
      out(tocText(st));
      out(cdTextBlock(st));
    }
  }
  return 0;
}

// ---- writing and blanking -------------------------------------------------

struct Source {
  TrackArg arg;
  int fd = -1;
  long long bytes = 0;        // data bytes the track will carry (before padding)
  bool known = true;          // size known before writing
};

// The data chunk of a RIFF WAVE file: offset and length; {0,-1} when not a WAVE file.
std::pair<long long, long long> wavData(int fd) {
  unsigned char h[12];
  // pread leaves the file position alone, so after this search the caller has to seek to the data
  // itself.
  if (pread(fd, h, 12, 0) != 12 || memcmp(h, "RIFF", 4) != 0 || memcmp(h + 8, "WAVE", 4) != 0) return {0, -1};
  long long off = 12;
  // Walks the chunks: 8 bytes of header, the contents, and one more byte when the length is odd.
  // With a 16-byte format chunk the next header is at 12 + 8 + 16 = 36 and its data at 44. The
  // guard ends the walk after 64 chunks.
  for (int guard = 0; guard < 64; ++guard) {
    unsigned char c[8];
    if (pread(fd, c, 8, off) != 8) break;
    long long len = c[4] | (c[5] << 8) | (c[6] << 16) | ((long long)c[7] << 24);
    if (memcmp(c, "data", 4) == 0) return {off + 8, len};
    off += 8 + len + (len & 1);
  }
  return {0, -1};
}

// Volume space size of an ISO 9660 volume starting at the given offset.
long long isoSectors(int fd, long long base) {
  unsigned char pvd[2048];
  if (pread(fd, pvd, sizeof pvd, base + 16 * 2048) != (ssize_t)sizeof pvd) return -1;
  // Accepts just a primary descriptor in sector 16. The result counts 2048-byte sectors from byte
  // 80 on, little-endian, and -1 means that this is no such volume.
  if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0) return -1;
  return pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | ((long long)pvd[83] << 24);
}

// "mm:ss.hh": minutes, seconds and hundredths of a second of a frame count.
std::string hundredths(long frames) {
  // 75 frames make a second and 4500 a minute. The rest is scaled from 75 to 100, so 1000 frames
  // give 00:13.33.
  return fmt("%02ld:%02ld.%02ld", frames / 4500, (frames / 75) % 60, (frames % 75) * 100 / 75);
}

// Bytes a second at x times CD speed for data sectors: 75 * 2048 = 153600.
double cdSpeedBytes(double x) { return x * 153600.0; }

// The value of an info file line "Key=\t'value'" without blanks and quotes.
std::string infValue(const std::string& raw) {
  std::string v = trim(raw);
  // Quotes are taken off only as a pair, so a text with an apostrophe at one end keeps it.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return v;
}

const std::map<std::string, std::string>& infKeys() {
  // Maps the per-track keys of an info file to the names used in DriveState::text. The album keys
  // are not in here, because they belong to number 0 and are handled by textFromInfFiles.
  static const std::map<std::string, std::string> keys = {
      {"Tracktitle", "title"},   {"Performer", "performer"}, {"Songwriter", "songwriter"},
      {"Composer", "composer"},  {"Arranger", "arranger"},   {"Message", "message"}};
  return keys;
}

// The info file of a track: the caller's file, beside the track (no farm file).
KeyValues readInfFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test below then
  // leaves unread. A missing file is no error and gives no text.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat sb{};
  char buf[8192];
  // Reading goes on while the text is under 1 MiB, so a huge file ends up as its first part. An
  // interrupted read is repeated; any other failure keeps what was read so far.
  while (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && text.size() < (1u << 20)) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(fd);
  return parseKeyValues(text);
}

// CD-TEXT from the info file beside each audio track (track.wav -> track.inf).
void textFromInfFiles(const Args& a, int firstTrack, KeyValues& text) {
  int n = firstTrack;
  for (const TrackArg& t : a.tracks) {
    // The number advances for data tracks and standard input too, although they are skipped, so
    // that the texts stay on the right track numbers.
    int no = n++;
    if (!t.audio || t.source == "-") continue;
    std::string inf = t.source;
    size_t dot = inf.rfind('.'), slash = inf.rfind('/');
    // Only a dot in the last path component starts an extension: "a.b/track" becomes
    // "a.b/track.inf" and not "a.inf".
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) inf.resize(dot);
    for (const auto& [k, v] : readInfFile(inf + ".inf")) {
      std::string value = infValue(v);
      if (value.empty()) continue;
      // Album keys may appear in each track's file; they go to number 0, and the last file that
      // has one decides.
      if (auto it = infKeys().find(k); it != infKeys().end()) text[it->second + "." + std::to_string(no)] = value;
      else if (k == "Albumtitle") text["title.0"] = value;
      else if (k == "Albumperformer") text["performer.0"] = value;
    }
  }
}

// CD-TEXT from a cue sheet: TITLE, PERFORMER and SONGWRITER before the first TRACK
// belong to the disc, after it to that track.
void textFromCueSheet(const std::string& cue, int firstTrack, KeyValues& text) {
  std::ifstream in(cue);
  std::string line;
  // 0 is the whole disc until the first TRACK line. The tracks are then counted from firstTrack,
  // and the number written in the sheet is not used, so a sheet appended to a disc with two tracks
  // starts at 3.
  int track = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "TRACK") {
      track = track == 0 ? firstTrack : track + 1;
      continue;
    }
    const char* key = word == "TITLE" ? "title" : word == "PERFORMER" ? "performer"
                                         : word == "SONGWRITER" ? "songwriter" : nullptr;
    // Other commands, such as FILE and INDEX, are passed over. A sheet that cannot be opened
    // yields no lines and thus no text.
    if (!key) continue;
    std::string rest;
    std::getline(words, rest);
    rest = trim(rest);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    if (!rest.empty()) text[std::string(key) + "." + std::to_string(track)] = rest;
  }
}

// CD-TEXT from a file of 18-byte packs (optionally after a 4-byte header): the texts of
// block 0, NUL separated, run on from pack to pack starting at the first pack's track.
void textFromPacks(const std::string& file, int firstTrack, KeyValues& text) {
  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file made of whole packs divides by 18; a remainder of 4 reveals the header, which is then
  // skipped.
  size_t start = data.size() % 18 == 4 ? 4 : 0;
  static const char* const kinds[] = {"title", "performer", "songwriter", "composer", "arranger", "message"};
  std::map<int, std::pair<int, std::string>> runs;   // pack type -> (first track, text)
  for (size_t off = start; off + 18 <= data.size(); off += 18) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data() + off);
    int type = p[0];
    // Keeps the six text types 0x80 to 0x85, which index kinds below, and of those the packs of
    // block 0. Other blocks carry the same texts in further languages and would mix into the run.
    if (type < 0x80 || type > 0x85 || ((p[3] >> 4) & 7) != 0) continue;
    auto it = runs.find(type);
    // The track number of the first pack of a type starts its run; in later packs it is ignored,
    // since the NUL bytes do the counting from there.
    if (it == runs.end()) it = runs.emplace(type, std::make_pair(p[1] & 0x7F, std::string())).first;
    // Bytes 4 to 15 are the text. Packs are joined before splitting because a text may begin in
    // one pack and end in the next.
    it->second.second.append(reinterpret_cast<const char*>(p + 4), 12);
  }
  for (const auto& [type, run] : runs) {
    int track = run.first;
    std::string previous;
    for (const std::string& piece : split(run.second, '\0')) {
      if (track > 99) break;
      std::string value = piece == "\t" ? previous : piece;   // TAB: same as before
      // Number 0 stays with the disc, and track 1 of the file becomes the first track of this
      // write: with firstTrack 3, track 2 goes to 4. An empty piece stores nothing but still uses
      // up its number.
      int no = track == 0 ? 0 : firstTrack + track - 1;
      if (!value.empty()) text[std::string(kinds[type - 0x80]) + "." + std::to_string(no)] = value;
      previous = value;
      ++track;
    }
  }
}

// The CD-TEXT the write puts on the disc. The drive writes it into the lead-in, which
// only disc-at-once and raw writing produce.
KeyValues cdText(const Args& a, int firstTrack) {
  KeyValues text;
  // No text results without -text, even when a text file or cue sheet was named. Of several
  // sources one is used: the pack file before the cue sheet, and that before the info files.
  if (!a.text || !(a.dao || a.raw)) return text;
  if (!a.textfile.empty()) textFromPacks(a.textfile, firstTrack, text);
  else if (!a.cuefile.empty()) textFromCueSheet(a.cuefile, firstTrack, text);
  else if (a.useinfo) textFromInfFiles(a, firstTrack, text);
  return text;
}

// Blanks, writes, or does both in one run. It opens the sources, opens the drive, checks that the
// medium accepts the job, prints the countdown, blanks, copies the tracks and records the result.
// Until that last step the new tracks exist only in memory; each change of the saved state is made
// on a freshly loaded copy under the drive's lock. Returns 0, 255 when the job is refused before
// writing, and 254 after a write error.
int writeDisc(Args& a) {
  bool writing = !a.tracks.empty();
  bool blanking = !a.blank.empty();
  bool audioToc = writing && a.tracks[0].audio;
  if (a.blank == "help") {
    err(blankHelp);
    return 0;
  }
  if (writing && !a.tao && !a.dao && !a.raw) {
    err(prog + ": No write mode specified.\n" + prog + ": Assuming -tao mode.\n" + prog +
        ": Future versions of cdrecord may have different drive dependent defaults.\n");
    // The default has to be stored and not just announced, because the track layout below adds
    // run-out sectors when tao is set.
    a.tao = true;
  }
  if (a.verbose) out(audioToc ? "TOC Type: 0 = CD-DA\n" : "TOC Type: 1 = CD-ROM\n");
  if (a.verbose) err(verboseStderr(a));

  // Open the track sources first: cdrecord checks its input files before the drive.
  std::vector<Source> sources;
  auto farm = Farm::locate();
  for (const TrackArg& t : a.tracks) {
    Source s;
    s.arg = t;
    if (t.source == "-") {
      s.fd = 0;
      s.bytes = t.tsize;
      // An unknown length counts as 0 in the size summary and in the check for free space; the
      // true number of sectors is filled in after copying.
      s.known = t.tsize >= 0;
      if (!s.known) s.bytes = 0;
    } else {
      std::string path = t.source;
      bool fromDrive = false;
      if (farm) {
        // A reader's raw device is its disc image. Opening the device closes an open
        // tray, with what the autoload user puts in.
        if (auto rd = farm->find(t.source); rd && t.source.rfind("/dev/", 0) == 0) {
          // The lock ends with this block, before the image is opened and long before the burner
          // is locked, so the two locks are not held together even when both drives take part in a
          // copy.
          DriveLock lock(rd->dir());
          auto fresh = farm->find(t.source);
          if (fresh && applyAutoload(*fresh, farm->instant())) fresh->save();
          path = rd->imagePath();
          fromDrive = true;
        }
      }
      // The image of a drive belongs to the farm and is opened under its sharing rules, while any
      // other name is an ordinary file of the caller.
      s.fd = fromDrive ? openFarmFile(path, O_RDONLY) : open(path.c_str(), O_RDONLY);
      if (s.fd < 0) {
        err(prog + ": No such file or directory. Cannot open '" + t.source + "'.\n");
        return 255;
      }
      struct stat sb{};
      fstat(s.fd, &sb);
      s.bytes = sb.st_size;
      if (t.audio) {
        auto [off, len] = wavData(s.fd);
        if (len >= 0) {
          lseek(s.fd, off, SEEK_SET);
          // The header may promise more than the file holds, so the length is limited to what
          // follows the offset: a file of 1000044 bytes with its data at 44 gives at most 1000000.
          s.bytes = std::min<long long>(len, sb.st_size - off);
        }
      }
      if (t.isosize) {
        long long n = isoSectors(s.fd, 0);
        if (n < 0) {
          err(prog + ": Cannot get iso9660 file system size of '" + t.source + "'.\n");
          return 255;
        }
        s.bytes = n * 2048;
      }
      // An explicit tsize= comes last and so overrides the file size, the WAVE length and the ISO
      // volume size.
      if (t.tsize >= 0) s.bytes = t.tsize;
    }
    sources.push_back(s);
  }

  // What the autoload user puts into an undecided tray: a written CD-RW to blank, else
  // a blank CD.
  const Look look = blanking ? Look{{"CD-RW", true}} : Look{{"CD-R", false}, {"CD-RW", false}};
  auto o = openDrive(a, true, look);
  if (!o) {
    cannotOpen();
    return 255;
  }
  Drive& d = o->drive;
  const DriveIdentity& id = d.id();

  out(inquiryBlock(id));
  if (a.verbose && id.kind != "reader") out(profileBlock(id, d.state()));
  out(driverBlock(id, d.state()));
  if (a.verbose) out("Drive buf size : 2097152 = 2048 KB\n");
  if (a.verbose && writing) out("FIFO size      : 12582912 = 12288 KB\n");

  // Track sizes in sectors and the summary lines.
  std::vector<long> sectors;
  long totalSectors = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    long n;
    if (s.arg.audio)
      n = long((s.bytes + 2351) / 2352);
    else
      n = long((s.bytes + 2047) / 2048) + s.arg.padsize + (s.arg.pad ? 15 : 0);
    sectors.push_back(n);
    long onDisc = n + ((!s.arg.audio && a.tao) ? 2 : 0);  // TAO data tracks end in two run-out blocks
    // The run-out blocks count towards the space on the disc but not towards the track's own
    // length in sectors. The 18 sectors of such a track take up 20 in TAO mode.
    totalSectors += onDisc;
    if (a.verbose) {
      if (s.arg.audio)
        out(fmt("Track %02zu: audio %4lld MB (%s) no preemp     \n", i + 1, s.bytes / 1048576,
                hundredths(n).c_str()));
      else
        out(fmt("Track %02zu: data  %4lld MB        \n", i + 1, s.bytes / 1048576));
    }
  }
  if (a.verbose && writing) {
    // The summary counts each sector as 2352 raw bytes, for data tracks too, so it shows more
    // megabytes than the track lines above it.
    long long b = (long long)totalSectors * 2352;
    out(fmt("Total size:     %4lld MB (%s) = %ld sectors\n", b / 1048576, hundredths(totalSectors).c_str(), totalSectors));
    long lo = totalSectors + 150;
    long long lb = (long long)lo * 2352;
    out(fmt("Lout start:     %4lld MB (%s) = %ld sectors\n", lb / 1048576, msf(lo, '/').c_str(), totalSectors));
  }

  if (!waitUnitReady(*o)) return 255;
  // A reference into the snapshot held by o. What is changed through it below reaches state.conf
  // only where it is carried over to a newly loaded drive.
  DriveState& st = d.state();
  if (a.verbose) out("Current Secsize: 2048\n");
  if (a.verbose && hasAtip(st)) out(atipBlock(st));

  // What the drive can do with this medium.
  if (isDvdMedium(st.medium) || !id.writes(st.medium)) {
    // DVDs and readers are refused here. A CD in a writer goes on to the checks below, where a
    // pressed disc is turned down with the message that suits the job.
    if (isDvdMedium(st.medium) || id.kind == "reader") {
      err(senseDump(blanking ? "blank unit" : "write_g1",
                    blanking ? "A1 01 00 00 00 00 00 00 00 00 00 00" : "2A 00 00 00 00 00 00 00 1F 00",
                    {5, 0x30, 0x05, "cannot write medium - incompatible format"}));
      err(prog + ": Cannot write medium.\n");
      return 255;
    }
  }
  if (blanking && !isErasable(st.medium)) {
    err(fmt("Speed set to %d KB/s\n", int(std::min(a.speed > 0 ? a.speed : 99, id.maxWriteCD()) * 176.4)));
    err(senseDump("blank unit", "A1 01 00 00 00 00 00 00 00 00 00 00",
                  {5, 0x30, 0x05, "cannot write medium - incompatible format"}, 9600));
    err(prog + ": Cannot blank disk, aborting.\n" + prog + ": Some drives do not support all blank types.\n" + prog +
        ": Try again with cdrecord blank=all.\n");
    return 255;
  }
  bool fresh = blanking;  // a blanked disc starts at sector 0
  // A closed or pressed disc takes no further session. Blanking first lifts this, since the
  // erasable test above has already passed.
  if (writing && !fresh && (st.closed || isPressed(st.medium))) {
    err(prog + ": Cannot read first writable address\n");
    return 255;
  }

  // With a capacity of 1000, a start at 400 and 450 sectors to write, current is 600 and remaining
  // 150. A negative remaining means overburning, which is refused unless -overburn was given.
  long start = fresh ? 0 : st.nextWritable();
  long current = st.capacity - start;
  long remaining = current - totalSectors;
  if (writing && !blanking)
    out(fmt("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", st.capacity, current, remaining));
  if (writing && remaining < 0 && !a.overburn) {
    err(prog + ": WARNING: Data may not fit on current disk.\n");
    // 90 minutes of 60 seconds with 75 sectors each make 405000 sectors.
    if (totalSectors >= 90 * 60 * 75)
      err(prog + ": Notice: Most recorders cannot write CD's >= 90 minutes.\n" + prog +
          ": Notice: Use -ignsize option to allow >= 90 minutes.\n");
    err(prog + ": Notice: Use -overburn option to write more than the official disk capacity.\n" + prog +
        ": Notice: Most CD-writers do overburning only on SAO or RAW mode.\n");
    return 255;
  }
  if (writing && remaining < 0)
    err(prog + ": Notice: Overburning active. Trying to write more than the official disk capacity.\n");

  // At least 1, because the blanking time and the write pace below divide by the speed. A higher
  // speed= than the drive has for this medium is lowered to its maximum.
  int maxSpeed = std::max(1, id.writeSpeeds.count(st.medium) ? id.writeSpeeds.at(st.medium) : 1);
  int speed = a.speed > 0 ? std::min(a.speed, maxSpeed) : maxSpeed;
  err(fmt("Speed set to %d KB/s\n", int(speed * 176.4)));
  // When several modes are given, -dao is named before -raw, and TAO is what remains.
  const char* mode = writing ? (a.dao ? "SAO" : a.raw ? "RAW" : "TAO") : "BLANK";
  out(fmt("Starting to write CD/DVD at speed %5.1f in %s %s mode for %s session.\n", double(speed),
          a.dummy ? "dummy" : "real", mode, (a.multi && writing) ? "multi" : "single"));

  int grace = a.gracetime >= 0 ? a.gracetime : 4;
  out(fmt("Last chance to quit, starting %s write in %4d seconds.", a.dummy ? "dummy" : "real", grace));
  for (int g = grace - 1; g >= 0; --g) {
    paceSleep(o->farm, 1.0);
    // "%4d seconds." is 13 characters for these numbers, so 13 backspaces put the new count over
    // the old one.
    out(std::string(13, '\b') + fmt("%4d seconds.", g));
  }
  out(" Operation starts.\n");

  if (writing) out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
  if (!a.dummy) out("Performing OPC...\n");

  if (blanking) {
    bool all = a.blank == "all" || a.blank == "disc" || a.blank == "disk";
    bool session = a.blank == "session";
    out(all ? "Blanking entire disk\n" : session ? "Blanking last session\n" : "Blanking PMA, TOC, pregap\n");
    // A full blank runs over the whole disc at the chosen speed but is cut to 30 seconds; a quick
    // one takes 240 / speed, at most 10. At 32x that is 7.5 seconds.
    double t = all ? std::min(30.0, st.capacity / 75.0 / speed) : std::min(10.0, 240.0 / speed);
    paceSleep(o->farm, t);
    if (o->farm.instant()) t = 0.001;
    out(fmt("Blanking time: %4d.%03ds\n", int(t), int((t - int(t)) * 1000)));
    if (!a.dummy) {
      // Takes the tracks of the highest session off the end and opens the disc again: sessions 1,
      // 1, 2 leave the two tracks of session 1. Other blank types, and a session blank on an empty
      // disc, clear everything.
      if (session && !st.tracks.empty()) {
        int last = st.tracks.back().session;
        while (!st.tracks.empty() && st.tracks.back().session == last) st.tracks.pop_back();
        st.closed = false;
      } else {
        d.clearDisc();
      }
    }
    if (writing && !a.dummy) out("Performing OPC...\n");
  }

  if (!writing) {
    if (!a.dummy) {
      DriveLock lock(d.dir());
      auto now = o->farm.find(a.dev);
      // Only the track list and the closed mark are carried into the newly loaded state, so other
      // settings changed during the wait survive. An empty list means a blank disc, whose contents
      // are removed as well.
      now->state().tracks = st.tracks;
      now->state().closed = st.closed;
      if (st.tracks.empty()) now->clearDisc();
      now->save();
    }
    if (a.eject) {
      DriveLock lock(d.dir());
      auto now = o->farm.find(a.dev);
      now->state().trayOpen = true;
      now->state().trayOpenedAt = nowSeconds();
      now->save();
    }
    return 0;
  }

  if (a.dao) {
    out("Sending CUE sheet...\n");
    out("Writing pregap for track 1 at -150\n");
  }

  // An appended write opens the next session and goes on with the track numbers; a blanked disc
  // begins again at 1 for both.
  int session = fresh ? 1 : st.sessions() + 1;
  int trackNo = fresh ? 1 : int(st.tracks.size()) + 1;
  std::vector<Track> written;
  long lba = start;
  double t0 = nowSeconds();
  long long allBytes = 0;
  int puts = 0;
  bool spoiled = false;   // the weak sector was written
  for (size_t i = 0; i < sources.size(); ++i, ++trackNo) {
    Source& s = sources[i];
    out(fmt("Starting new track at sector: %ld\n", lba));
    long long totalMB = s.bytes / 1048576;
    out(fmt("\rTrack %02d:    0 of %4lld MB written.", trackNo, totalMB));
    long long want = s.known ? s.bytes : -1;
    long long lastMB = 0;
    double speedBytes = cdSpeedBytes(speed);
    double tStart = nowSeconds();
    auto progress = [&](long long done) {
      long long mb = done / 1048576;
      if (!o->farm.instant()) {
        // Holds the copy to the drive's speed by the total so far and not per block, so a late
        // step is caught up later. At 4x, 6144000 bytes are due after 10 seconds.
        double due = tStart + done / speedBytes;
        double left = due - nowSeconds();
        if (left > 0) usleep(useconds_t(left * 1e6));
      }
      // One line for each full megabyte, even when a call brings several. The count stops at the
      // announced total, so a stream of unknown length prints none of them.
      while (lastMB < mb && lastMB < totalMB) {
        ++lastMB;
        // Lets the printed speed waver between 0.97 and about 1.02 of the chosen one. It depends
        // on the megabyte number alone, so equal runs print equal lines.
        double x = speed * (0.97 + 0.06 * ((lastMB * 7) % 10) / 10.0);
        out(fmt("\rTrack %02d: %4lld of %4lld MB written (fifo 100%%) [buf  99%%] %5.1fx.", trackNo, lastMB,
                totalMB, x));
      }
    };
    long long got;
    // Data goes into the shared image at its sector address, while each audio track has a file of
    // its own that starts at offset 0.
    std::string target = s.arg.audio ? d.audioPath(trackNo) : d.imagePath();
    // An injected medium error: the drive fails the write that reaches the sector.
    bool failing = !a.dummy && st.failAt >= lba && (st.failAt < lba + sectors[i] || !s.known);
    if (failing) {
      // The copy is limited to what comes before the bad sector. For data starting at 40 with
      // failAt 100 that is 60 * 2048 = 122880 bytes.
      long long limit = (long long)(st.failAt - lba) * 2048;
      if (want < 0 || want > limit) want = limit;
    }
    if (a.dummy) {
      // The laser is off: the data is read and thrown away.
      got = copyIntoImage(s.fd, "", 0, want, progress);
    } else if (s.arg.audio) {
      // An older file of the same number is removed first, so a shorter track does not keep the
      // end of a longer one.
      removeFarmFile(target);
      got = copyIntoImage(s.fd, target, 0, want, progress);
    } else {
      got = copyIntoImage(s.fd, target, lba, want, progress);
    }
    // A stream that ends before the limit leaves got below want; it did not reach the bad sector
    // and goes on as a good track.
    if (failing && got >= want) {
      out("\n");
      out(fmt("write track data: error after %lld bytes\n", got));
      double ft = o->farm.instant() ? 0.001 : nowSeconds() - t0;
      out(fmt("Writing  time: %4d.%03ds\n", int(ft), int((ft - int(ft)) * 1000)));
      out(fmt("Average write speed %5.1fx.\n", double(speed)));
      out("Min drive buffer fill was 99%\n");
      out("Fixating...\n");
      out("Fixating time:    0.001s\n");
      long f = st.failAt;
      // The command carries the failed sector as four bytes, highest first: sector 74565 is
      // 0x12345 and prints as 00 01 23 45.
      err(senseDump("write_g1", fmt("2A 00 %02lX %02lX %02lX %02lX 00 00 1F 00", (f >> 24) & 255, (f >> 16) & 255,
                                    (f >> 8) & 255, f & 255),
                    {3, 0x0C, 0x00, "write error"}));
      err(prog + ": A write error occured.\n" + prog + ": Please properly read the error message above.\n");
      DriveLock lock(d.dir());
      auto now = o->farm.find(a.dev);
      DriveState& ns = now->state();
      if (fresh) ns.tracks.clear();
      // What reached the disc before the error stays on it: the finished tracks, and then this one
      // with the length that was copied. A track that failed on its first sector has length 0 and
      // is left out.
      for (const Track& t : written) ns.tracks.push_back(t);
      Track t;
      t.start = lba;
      t.length = long((got + 2047) / 2048);
      t.audio = s.arg.audio;
      t.session = session;
      if (t.length > 0) ns.tracks.push_back(t);
      ns.closed = !a.multi;
      // The error is used up, so a repeated write does not fail at this sector again.
      ns.failAt = -1;
      now->save();
      return 254;
    }
    if (!s.known) {
      s.bytes = got;
      // Now that the stream has ended its size is known, and the track gets the same rounding and
      // padding as one known beforehand.
      sectors[i] = long((got + 2047) / 2048) + s.arg.padsize + (s.arg.pad ? 15 : 0);
    }
    out("\n");
    long long wbytes;
    if (s.arg.audio) {
      wbytes = (long long)sectors[i] * 2352;
    } else {
      if (s.bytes % 2048) out("WARNING: padding up to secsize.\n");
      wbytes = (long long)sectors[i] * 2048;
      if (!a.dummy) {
        // Padding and the unread rest of a short input are zero sectors on the disc.
        int fd = openFarmFile(target, O_WRONLY);
        if (fd >= 0) {
          struct stat sb{};
          fstat(fd, &sb);
          long long end = (long long)(lba + sectors[i]) * 2048;
          // The image is lengthened to the end of the track but never shortened, because sectors
          // further on may belong to it as well.
          if (sb.st_size < end) ftruncate(fd, end);
          // Lengthening zeroes just the new part. Sectors inside the old length could still hold
          // earlier contents, so the gap is overwritten: 5000 bytes in 18 sectors need 36864 -
          // 5000 = 31864 zeros. They go out in pieces of at most 1 MiB.
          if (got < (long long)sectors[i] * 2048) {
            std::string zeros(size_t(std::min<long long>((long long)sectors[i] * 2048 - got, 1 << 20)), '\0');
            long long pos = (long long)lba * 2048 + got;
            long long leftZ = (long long)sectors[i] * 2048 - got;
            while (leftZ > 0) {
              ssize_t n = pwrite(fd, zeros.data(), size_t(std::min<long long>(leftZ, (long long)zeros.size())), pos);
              if (n <= 0) break;
              pos += n;
              leftZ -= n;
            }
          }
          close(fd);
        }
      }
    }
    // A weak spot of the medium: written without an error, read back damaged.
    if (!a.dummy && !s.arg.audio && st.weakAt >= lba && st.weakAt < lba + sectors[i] &&
        spoilSector(target, st.weakAt))
      spoiled = true;
    out(fmt("Track %02d: Total bytes read/written: %lld/%lld (%ld sectors).\n", trackNo, s.bytes, wbytes, sectors[i]));
    allBytes += wbytes;
    // Counts 64 KiB portions for the fifo message at the end; nothing else uses the number.
    puts += int(wbytes / 65536) + 1;
    Track t;
    t.start = lba;
    t.length = sectors[i];
    t.audio = s.arg.audio;
    t.session = session;
    written.push_back(t);
    // Steps over the same two run-out sectors that totalSectors counted, so the next track starts
    // where the space check assumed.
    lba += sectors[i] + ((!s.arg.audio && a.tao) ? 2 : 0);
  }
  // With the instant pace the times are those the drive would have needed.
  double wt = o->farm.instant() ? allBytes / cdSpeedBytes(speed) : nowSeconds() - t0;
  // Under the instant pace this gives back the chosen speed, since wt was derived from it. A time
  // of a millisecond or less also falls back to it, which avoids a division by zero.
  double avg = wt > 0.001 ? allBytes / cdSpeedBytes(1) / wt : double(speed);
  out(fmt("Writing  time: %4d.%03ds\n", int(wt), int((wt - int(wt)) * 1000)));
  out(fmt("Average write speed %5.1fx.\n", avg));
  out("Min drive buffer fill was 99%\n");
  if (!a.nofix) {
    out("Fixating...\n");
    if (a.dummy) out("WARNING: Some drives don't like fixation in dummy mode.\n");
    double ft = o->farm.instant() ? 0.0 : 3.0;
    paceSleep(o->farm, ft);
    if (ft == 0) ft = 0.001;
    out(fmt("Fixating time: %4d.%03ds\n", int(ft), int((ft - int(ft)) * 1000)));
  }
  err(prog + fmt(": fifo had %d puts and %d gets.\n", puts, puts));
  err(prog + ": fifo was 0 times empty and 0 times full, min fill was 99%.\n");

  if (!a.dummy) {
    DriveLock lock(d.dir());
    // Loaded again because the lock was not held during the copy; the tracks are added to the
    // state as it is now.
    auto now = o->farm.find(a.dev);
    DriveState& ns = now->state();
    if (fresh) {
      // The blanking was applied to the snapshot only, so the old tracks and texts still stand in
      // the saved state and have to go before the new ones are added.
      ns.tracks.clear();
      ns.text.clear();
    }
    for (const Track& t : written) ns.tracks.push_back(t);
    // trackNo has moved past the last track, so subtracting the count gives the first new one:
    // after tracks 4 and 5 it is 6, and 6 - 2 = 4.
    for (const auto& [k, v] : cdText(a, written.empty() ? 1 : trackNo - int(written.size()))) ns.text[k] = v;
    // Without -multi the disc is finalized, and the check for closed media above refuses later
    // writes until it is blanked.
    ns.closed = !a.multi;
    // The damage is in the image now; clearing the mark keeps the next write from being spoiled
    // too.
    if (spoiled) ns.weakAt = -1;
    if (a.eject) {
      ns.trayOpen = true;
      ns.trayOpenedAt = nowSeconds();
    }
    now->save();
  } else if (a.eject) {
    // A dummy write leaves the disc as it was, so the tray is the one thing to save.
    DriveLock lock(d.dir());
    auto now = o->farm.find(a.dev);
    now->state().trayOpen = true;
    now->state().trayOpenedAt = nowSeconds();
    now->save();
  }
  return 0;
}

}  // namespace

// Picks the job. Version, help and bad options come first, so a mistyped command touches no drive.
// Writing and blanking come before inspection because writeDisc handles -eject itself: "-eject"
// with a track writes first and opens the tray at the end, while "-eject" alone goes to doInspect.
static int run(int argc, char** argv) {
  prog = argv[0];
  Args a = parseArgs(argc, argv);
  if (a.version) {
    out("Cdrecord-Clone 2.01 (x86_64-unknown-linux-gnu) Copyright (C) 1995-2004 Joerg Schilling\n");
    return 0;
  }
  if (a.help) {
    err(usageText);
    return 0;
  }
  if (!a.bad.empty()) {
    err(prog + ": Bad Option: " + a.bad[0] + ".\n");
    err(usageText);
    return 255;
  }
  if (a.blank == "help") {
    err(blankHelp);
    return 0;
  }
  if (a.devices) return doDevices();
  if (a.scanbus) return doScanbus(a);
  if (!a.tracks.empty() || !a.blank.empty()) return writeDisc(a);
  if (a.inq || a.prcap || a.atip || a.toc || a.msinfo || a.eject || a.load || a.checkdrive) return doInspect(a);
  err(prog + ": No tracks specified. Need at least one.\n");
  err(usageText);
  return 255;
}

int main(int argc, char** argv) {
  // Comes before the arguments are read, so the files named there are opened with the caller's own
  // rights.
  dropPrivileges();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A file of the farm that cannot be opened or written (a link, a lost right).
    err(std::string(argv[0]) + ": " + e.what() + ".\n");
    return 255;
  }
}
