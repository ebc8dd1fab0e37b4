// cdrdao-dummy: "cdrdao copy" between two drives of the virtual drive farm.
//   cdrdao-dummy copy [--device D] [--source-device S] [--speed N] [--simulate] [-n]
//                     [--on-the-fly] [--datafile F] [-v N] [--driver X] [--source-driver X]
#include <exception>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Farm.h"
#include "Scsi.h"

using namespace vd::sim;

namespace {

// Plays the console dialogue of "cdrdao copy" and then carries the disc over between two drives of
// the farm. run() accepts the copy command and hands its options to copy(), which sets up the
// destination before the source, waits for both and checks the media. All progress text is derived
// from the source's track list and paced against the clock, before a byte has moved. The real
// transfer comes last, under the destination's lock, and is left out with --simulate. Refusals
// return 1 on the spot, and exceptions from farm files end in main().
const char* kBanner = "Cdrdao version 1.2.4 - (C) Andreas Mueller <andreas@daneb.de>\n";

const char* kUsage =
    "\n"
    "Usage: cdrdao <command> [options] [toc-file]\n"
    "command:\n"
    "  show-toc   - prints out toc and exits\n"
    "  toc-info   - prints out short toc-file summary\n"
    "  toc-size   - prints total number of blocks for toc\n"
    "  read-toc   - create toc file from audio CD\n"
    "  read-cd    - create toc and rip audio data from CD\n"
    "  read-cddb  - contact CDDB server and add data as CD-TEXT to toc-file\n"
    "  show-data  - prints out audio data and exits\n"
    "  read-test  - reads all audio files and exits\n"
    "  disk-info  - shows information about inserted medium\n"
    "  discid     - prints out CDDB information\n"
    "  msinfo     - shows multi session info, output is suited for scripts\n"
    "  drive-info - shows drive information\n"
    "  unlock     - unlock drive after failed writing\n"
    "  blank      - blank a CD-RW\n"
    "  scanbus    - scan for devices\n"
    "  simulate   - shortcut for 'write --simulate'\n"
    "  write      - writes CD\n"
    "  copy       - copies CD\n"
    "\n"
    "\n"
    " Try 'cdrdao <command> -h' to get a list of available options\n"
    "\n";

// The count is passed on unshifted: positions here are relative to sector 0, without the 150
// frames that absolute disc times include.
std::string msfPlain(long frames) { return msf(frames, ':'); }

// Needs at least one track, because the lead-out row takes its mode and flags from tracks.back().
// copy() therefore calls it after its blank() check.
std::string tocTable(const DriveState& st) {
  std::string r = "\nTrack   Mode    Flags  Start                Length\n";
  r += "------------------------------------------------------------\n";
  int n = 1;
  for (const Track& t : st.tracks) {
    // The flag is the control value of the track: 4 marks data, 0 plain audio. Both times are
    // printed as minutes, seconds and frames with the raw sector count in brackets.
    r += fmt("%2d      %-8s%-7d%s(%6ld)     %s(%6ld)\n", n++, t.audio ? "AUDIO" : "DATA", t.audio ? 0 : 4,
             msfPlain(t.start).c_str(), t.start, msfPlain(t.length).c_str(), t.length);
  }
  long lo = st.endOfData();
  r += fmt("Leadout %-8s%-7d%s(%6ld)\n\n", st.tracks.back().audio ? "AUDIO" : "DATA", st.tracks.back().audio ? 0 : 4,
           msfPlain(lo).c_str(), lo);
  return r;
}

// Opens a device like cdrdao: the banner line of the drive, then its readiness.
// The look is what the autoload user puts into an undecided tray for this device.
bool setupDevice(const Farm& farm, const std::string& dev, std::optional<Drive>& d, const Look& look) {
  // On success d holds the drive as it is after the autoload step; on failure the three messages
  // are out already and the caller just returns.
  d = farm.find(dev);
  if (!d) {
    err("ERROR: Unable to open SCSI device " + dev + ": No such file or directory.\n");
    err("ERROR: Please use option '--device {[proto:]bus,id,lun}|device', e.g. --device 0,6,0, --device ATA:0,0,0 or --device /dev/cdrom\n");
    err("ERROR: Cannot setup device " + dev + ".\n");
    return false;
  }
  {
    // The drive is looked up again under the lock, so autoload decides on the current state and
    // save() does not put back what was read before the lock. The inner block releases the lock
    // before the output and the waiting that follow.
    DriveLock lock(d->dir());
    auto fresh = farm.find(dev);
    if (applyAutoload(*fresh, farm.instant(), look)) fresh->save();
    d = fresh;
  }
  err(dev + ": " + trim(d->id().vendor) + " " + trim(d->id().product) + "\tRev: " + trim(d->id().revision) + "\n");
  err("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
  return true;
}

// Tries ten times. A drive that needs 3.5 more seconds gives a warning at 3.5, 2.5 and 1.5 seconds
// left, then counts as ready at 0.5.
bool unitReady(const Farm& farm, Drive& d, const std::string& dev) {
  for (int i = 0; i < 10; ++i) {
    Sense s = unitState(d.state());
    if (s.ok()) return true;
    // Code 0x04 means the drive is still becoming ready. With under a second left the delay is
    // dropped from the copy in memory, without a save, and the next round tests again.
    if (s.code == 0x04 && d.state().readyAt - nowSeconds() < 1.0) {
      d.state().readyAt = 0;
      continue;
    }
    err("WARNING: Unit not ready, still trying...\n");
    paceSleep(farm, 1.0);
  }
  err("ERROR: Unit not ready, giving up.\n");
  err("ERROR: Cannot setup device " + dev + ".\n");
  return false;
}

int copy(const std::vector<std::string>& args) {
  std::string device = "/dev/cdrecorder", source = "/dev/cdrom", datafile;
  int speed = 0;
  bool simulate = false, onTheFly = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the following argument as the value and moves i past it. A missing last value gives an
    // empty string, so a trailing --speed becomes 0 and later the highest speed.
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::string(); };
    // Options with a value must call next() even where the value is ignored; otherwise the value
    // itself would be examined next and end as an illegal option.
    if (a == "--device") device = next();
    else if (a == "--source-device") source = next();
    else if (a == "--speed") speed = atoi(next().c_str());
    else if (a == "--simulate") simulate = true;
    else if (a == "--on-the-fly") onTheFly = true;
    else if (a == "--datafile") datafile = next();
    else if (a == "-v" || a == "--driver" || a == "--source-driver" || a == "--buffers" || a == "--blank-mode" ||
             a == "--cddb-servers" || a == "--cddb-timeout" || a == "--cddb-directory" || a == "--tmpdir" ||
             a == "--read-subchan" || a == "--paranoia-mode")
      next();
    else if (a == "-n" || a == "--eject" || a == "--reload" || a == "--force" || a == "--keepimage" ||
             a == "--overburn" || a == "--fast-toc" || a == "--with-cddb" || a == "--buffer-under-run-protection" ||
             a == "--multi" || a == "--swap" || a == "--keep" || a == "--save") {
    } else {
      err("ERROR: Illegal option: " + a + "\n");
      return 1;
    }
  }
  auto farm = Farm::locate();
  if (!farm) {
    err("ERROR: Unable to open SCSI device " + device + ": No such file or directory.\n");
    err("ERROR: Cannot setup device " + device + ".\n");
    return 1;
  }
  std::optional<Drive> dst, src;
  // The two looks differ: an undecided destination tray gets a blank CD-R or CD-RW, while the
  // source asks for nothing in particular.
  if (!setupDevice(*farm, device, dst, {{"CD-R", false}, {"CD-RW", false}})) return 1;
  if (!setupDevice(*farm, source, src, {})) return 1;
  // Compares the directories of the drives, not the names given, so two names of one drive are
  // caught as well.
  if (dst->dir() == src->dir()) {
    err("ERROR: Source and destination device are the same.\n");
    return 1;
  }
  if (!unitReady(*farm, *src, source)) return 1;
  if (!unitReady(*farm, *dst, device)) return 1;
  // Both refer to the drives as read during setup. The final write does not use ds but reads the
  // destination again under its lock.
  DriveState& ss = src->state();
  DriveState& ds = dst->state();
  // Has to come before the text below, which uses front() and back() of the track list.
  if (ss.blank()) {
    err("ERROR: Inserted disk is empty.\n");
    return 1;
  }
  if (isDvdMedium(ss.medium) || isDvdMedium(ds.medium)) {
    err("ERROR: Medium is not a CD.\n");
    return 1;
  }
  if (!dst->id().writes(ds.medium) || !ds.blank()) {
    err("ERROR: Inserted disk is not empty.\n");   // cdrdao copies onto empty media only
    return 1;
  }
  // A medium without an entry in the speed table counts as 1x. With a maximum of 48, a request of
  // 0 or 60 becomes 48 and a request of 8 stays 8.
  int maxSpeed = dst->id().writeSpeeds.count(ds.medium) ? dst->id().writeSpeeds.at(ds.medium) : 1;
  if (speed <= 0 || speed > maxSpeed) speed = maxSpeed;
  if (onTheFly)
    err(fmt(simulate ? "Starting on-the-fly CD copy simulation at speed %d...\n"
                     : "Starting on-the-fly CD copy at speed %d...\n", speed));
  else
    err(fmt(simulate ? "Starting CD copy simulation at speed %d...\n" : "Starting CD copy at speed %d...\n", speed));

  const char* pq =
      "PQ sub-channel reading (data track) is supported, data format is BCD.\n"
      "Raw P-W sub-channel reading (data track) is supported.\n"
      "Cooked R-W sub-channel reading (data track) is supported.\n";
  long total = ss.endOfData();
  err(tocTable(ss));
  err(pq);
  const Track& first = ss.tracks.front();
  err(fmt("Analyzing track 01 (%s): start 00:00:00, length %s...\n", first.audio ? "AUDIO" : "MODE1_RAW",
          msfPlain(first.length).c_str()));
  err("        \t\n");
  err(tocTable(ss));
  err(pq);
  // The name appears in the messages alone. No intermediate file is made; the data later goes
  // straight from image to image.
  std::string to = onTheFly ? "-" : (datafile.empty() ? "data.bin" : datafile);
  err(fmt("Copying %s track 1 (%s): start 00:00:00, length %s to \"%s\"...\n", first.audio ? "audio" : "data",
          first.audio ? "AUDIO" : "MODE1_RAW", msfPlain(total).c_str(), to.c_str()));
  // One second of CD at 1x is 75 sectors of 2352 bytes, which is 176400 bytes.
  double bps = speed * 176400.0;
  // Widened before multiplying, to keep the byte count from overflowing where long has 32 bits.
  // 75000 sectors are 176400000 bytes, shown as 168 MB because the division drops the rest.
  long long totalBytes = (long long)total * 2352;
  int totalMB = int(totalBytes / 1048576);
  // Without --on-the-fly the reading is shown as a separate pass first, one position for every 75
  // frames, with no pacing.
  if (!onTheFly)
    for (long f = 75; f <= total; f += 75) err(msfPlain(f) + "\r");
  err("Turning BURN-Proof on\n");
  if (!simulate) err("Executing power calibration...\nPower calibration successful.\n");
  double t0 = nowSeconds();
  int mb = 0;
  long readF = 0;
  // mb and readF run on across the tracks. A track that ends before the next full megabyte gets
  // its heading and no progress line.
  for (size_t i = 0; i < ss.tracks.size(); ++i) {
    const Track& t = ss.tracks[i];
    err(fmt("Writing track %02zu (mode %s )...\n", i + 1, t.audio ? "AUDIO/AUDIO" : "MODE1_RAW/MODE1_RAW"));
    long long endBytes = (long long)(t.start + t.length) * 2352;
    // Ends at the last full megabyte within this track. If it ends at sector 1000, that is 2352000
    // bytes, so megabytes 1 and 2 belong here and the third is left to the next track.
    while ((long long)(mb + 1) * 1048576 <= endBytes && mb < totalMB) {
      ++mb;
      // The read position follows the written amount in steps of 75 frames. The first megabyte
      // covers 445 full frames, so reading is shown up to frame 375.
      if (onTheFly)
        while (readF + 75 <= total && (long long)(readF + 75) * 2352 <= (long long)mb * 1048576) {
          readF += 75;
          err(msfPlain(readF) + "\r");
        }
      if (!farm->instant()) {
        // The due time is counted from the common start t0, so delays from printing do not add up.
        // At 1x the tenth megabyte is due after about 59.4 seconds.
        double left = t0 + (long long)mb * 1048576 / bps - nowSeconds();
        if (left > 0) usleep(useconds_t(left * 1e6));
      }
      err(fmt("Wrote %d of %d MB (Buffers 100%%  99%%).\r", mb, totalMB));
    }
  }
  if (onTheFly) err("CD image reading finished successfully.\n");
  err(fmt("\nWrote %ld blocks. Buffer fill min 100%%/max 100%%.\n", total));
  err("Flushing cache...\n");
  err(simulate ? "Simulation finished successfully.\n" : "Writing finished successfully.\n");
  err(onTheFly ? "On-the-fly CD copying finished successfully.\n" : "CD copying finished successfully.\n");
  if (simulate) return 0;

  // The copy: data at the same sectors, audio tracks as their raw files.
  DriveLock lock(dst->dir());
  // Read again under the lock, since the paced output may have taken minutes. The old disc is
  // cleared before the new content arrives.
  auto now = farm->find(device);
  now->clearDisc();
  // An image that cannot be opened is skipped, and the copy goes on with the audio files. The
  // limit -1 copies to the end of the input.
  int in = openFarmFile(src->imagePath(), O_RDONLY);
  if (in >= 0) {
    copyIntoImage(in, now->imagePath(), 0, -1);
    close(in);
  }
  for (size_t i = 0; i < ss.tracks.size(); ++i) {
    if (!ss.tracks[i].audio) continue;
    // Audio files are numbered from 1, while the loop counts from 0.
    int a = openFarmFile(src->audioPath(int(i + 1)), O_RDONLY);
    if (a < 0) continue;
    copyIntoImage(a, now->audioPath(int(i + 1)), 0, -1);
    close(a);
  }
  now->state().tracks = ss.tracks;
  // Positions and lengths stay as they are, but the copy becomes one closed session even if the
  // source had several.
  for (Track& t : now->state().tracks) t.session = 1;
  now->state().closed = true;
  // Saved after the files are in place, so the track list does not appear before its content.
  now->save();
  return 0;
}

}  // namespace

static int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // An empty first argument passes this test too, as [0] of an empty string is the terminating
  // NUL, and is then refused as an unknown command.
  if (args.empty() || args[0][0] == '-') {
    if (!args.empty()) err("ERROR: Illegal command: " + args[0] + "\n");
    err(kBanner);
    err(kUsage);
    return 1;
  }
  std::string cmd = args[0];
  args.erase(args.begin());
  if (cmd == "copy") {
    err(kBanner);
    return copy(args);
  }
  err("ERROR: Illegal command: " + cmd + "\n");
  err(kBanner);
  err(kUsage);
  return 1;
}

int main(int argc, char** argv) {
  // Privileges go before the arguments are looked at or a device is opened.
  dropPrivileges();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A file of the farm that cannot be opened or written (a link, a lost right).
    err(std::string("ERROR: ") + e.what() + "\n");
    return 1;
  }
}
