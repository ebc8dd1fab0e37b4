// growisofs-dummy: growisofs for the DVD drives of the virtual drive farm.
//   growisofs-dummy -Z|-M DEVICE [options] [mkisofs options and paths]
//   growisofs-dummy -Z DEVICE=IMAGE [options]
// In mkisofs mode the program of $MKISOFS (default genisoimage; always
// /usr/bin/genisoimage when started set-user-id) builds the data;
// for -M it reads the previous session from descriptor 4, as with the real tool.
#include <exception>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Farm.h"
#include "Iso.h"
#include "Scsi.h"

using namespace vd::sim;

namespace {

// The same unit as the 1385 KB/s of dvd+rw-mediainfo-dummy, with 1000 bytes to the KB.
constexpr double kDvd1x = 1385000.0;   // bytes per second at 1x

struct Opts {
  std::string mode;      // "-Z" or "-M"
  std::string dev;
  // Empty means mkisofs mode. This choice decides on the data source, and progress lines are
  // printed only when it is set.
  std::string imageFile; // -Z dev=file
  bool dryRun = false, overburn = false, dvdCompat = false;
  // 0 or less means no wish, and the drive's top speed for the medium is used.
  int speed = 0;
  // Options not recognized here go to mkisofs unchanged and in their order.
  std::vector<std::string> mkisofs;
};

void progressLine(long long done, long long total, double x, double remainingSec) {
  int rem = int(remainingSec + 0.5);
  out(fmt("%11lld/%lld (%4.1f%%) @%.1fx, remaining %d:%02d RBU 100.0%% UBU  99.0%%\n", done, total,
          total > 0 ? 100.0 * done / total : 0.0, x, rem / 60, rem % 60));
}

// Does not exit by itself: the caller has to return its result, so locks and other objects in
// scope are released normally.
int fatal(const std::string& text, int rc) {
  err(text + "\n");
  return rc;
}

}  // namespace

// Works in a fixed order: parse, load and check the disc, find the start sector, open the data
// source, copy into the disc image, then record the result in the drive's state. Returning early,
// before the last step, leaves the recorded tracks as they were.
static int run(int argc, char** argv) {
  Opts o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-version" || a == "--version") {
      out("* growisofs by <appro@fy.chalmers.se>, version 7.1,\n"
          "  front-ending to genisoimage: genisoimage 1.1.11 (Linux)\n");
      return 0;
    }
    if ((a == "-Z" || a == "-M") && i + 1 < argc) {
      o.mode = a;
      std::string d = argv[++i];
      // Splits at the first '=', so the image path may contain more of them.
      size_t eq = d.find('=');
      if (eq != std::string::npos) {
        o.dev = d.substr(0, eq);
        o.imageFile = d.substr(eq + 1);
      } else {
        o.dev = d;
      }
    } else if (a.rfind("-Z", 0) == 0 || a.rfind("-M", 0) == 0) {
      o.mode = a.substr(0, 2);
      o.dev = a.substr(2);
    } else if (a == "-dry-run") o.dryRun = true;
    else if (a == "-overburn") o.overburn = true;
    else if (a == "-dvd-compat") o.dvdCompat = true;
    else if (a.rfind("-speed=", 0) == 0) o.speed = atoi(a.c_str() + 7);
    else if (a.rfind("-use-the-force-luke", 0) == 0) {
    } else if (a == "-dvd-video") o.mkisofs.push_back(a);
    else o.mkisofs.push_back(a);
  }
  if (o.mode.empty())
    return fatal("growisofs: previous \"session\" device is not specified, do use -M or -Z option", 150);

  auto farm = Farm::locate();
  std::optional<Drive> d = farm ? farm->find(o.dev) : std::nullopt;
  if (!d) {
    if (!o.imageFile.empty())
      return fatal(":-( \"" + o.dev + "=" + o.imageFile + "\": unexpected errno:No such file or directory", 130);
    return fatal(":-( unable to open64(\"" + o.dev + "\",O_RDONLY): No such file or directory", 130);
  }
  {
    // What the autoload user puts into an undecided tray: a blank recordable DVD to
    // add a session to, a written rewritable one to write anew.
    const Look look = o.mode == "-M" ? Look{{"DVD+R", false}, {"DVD-R", false}, {"DVD+RW", false}, {"DVD-RW", false}}
                                     : Look{{"DVD+RW", true}, {"DVD-RW", true}, {"DVD+R", false}, {"DVD-R", false}};
    // Held only while the tray is settled, not during the write. The drive is read again under it,
    // and that copy is used from here on.
    DriveLock lock(d->dir());
    auto fresh = farm->find(o.dev);
    if (applyAutoload(*fresh, farm->instant(), look)) fresh->save();
    d = fresh;
  }
  // Wait for a drive that is still spinning up.
  Sense s = unitState(d->state());
  // Waits out a remaining spin-up of less than 60 seconds, with a millisecond added so that the
  // moment has surely passed. readyAt is cleared only in this process's copy; the save at the end
  // works on one fetched anew.
  if (s.code == 0x04) {
    double left = d->state().readyAt - nowSeconds();
    if (left > 0 && left < 60) usleep(useconds_t(left * 1e6) + 1000);
    d->state().readyAt = 0;
    s = unitState(d->state());
  }
  DriveState& st = d->state();
  // Stays 0 when the drive is not ready or cannot read the medium, so an empty drive is refused
  // below with the same message as an unsuitable disc.
  int profile = s.ok() && d->id().reads(st.medium) ? profileOf(st.medium) : 0;
  // Profiles of DVD-R, DVD-RW, DVD+RW and DVD+R, in that order.
  bool recordable = profile == 0x11 || profile == 0x14 || profile == 0x1A || profile == 0x1B;
  if (!recordable || !d->id().writes(st.medium))
    return fatal(fmt(":-( %s: media is not recognized as recordable DVD: %X", o.dev.c_str(), profile), 252);

  bool overwritable = st.medium == "DVD+RW" || st.medium == "DVD-RW";
  bool append = o.mode == "-M";
  long start = 0;       // where the new data goes
  long prevStart = 0;   // previous session for mkisofs -C
  if (append && st.blank()) {
    // growisofs refuses to add a session to a blank disc. A farm set to
    // "blankAppend=write" writes the first session instead.
    if (readKeyValues(farm->root() + "/farm.conf")["blankAppend"] != "write")
      return fatal(":-( " + o.dev + ": no previous session found, you most likely want to use -Z option", 150);
    // From here on the run is an ordinary first session: start stays 0, mkisofs gets no -C or -M,
    // and the track is recorded as session 1.
    append = false;
  }
  if (append) {
    if (!overwritable && st.closed)
      return fatal(":-( " + o.dev + ": media is closed, no further sessions can be added, aborting...", 150);
    if (overwritable) {
      // On rewritable discs the ISO volume's own size tells where the data ends; without a
      // readable volume the recorded tracks do.
      auto iso = IsoImage::open(d->imagePath(), 0, true);
      long vol = iso ? iso->volumeSpace() : st.endOfData();
      // Rounds up to a multiple of 16 sectors, the 32 KB block of the printed obs=32k: 1000
      // becomes 1008, shown as seek=63. Without this the division by 16 in that message would lose
      // a remainder.
      start = (vol + 15) / 16 * 16;
    } else {
      start = st.nextWritable();
      prevStart = st.lastSessionStart();
    }
  } else if (!overwritable && !st.blank()) {
    return fatal(":-( " + o.dev + ": media is not blank, -Z is not possible on write-once media, aborting...", 150);
  }
  (void)prevStart;

  // The data source.
  int dataFd = -1;
  pid_t child = -1;
  // -1 means unknown, as with data from a pipe. The tests for total > 0 then skip the progress
  // lines and the size check made ahead of writing.
  long long total = -1;
  bool zero = false;
  if (!o.imageFile.empty()) {
    out("Executing 'builtin_dd if=" + o.imageFile + " of=" + o.dev + " obs=32k seek=" + std::to_string(start / 16) + "'\n");
    if (o.imageFile == "/dev/zero") {
      zero = true;
      total = (long long)st.capacity * 2048;
    } else {
      dataFd = open(o.imageFile.c_str(), O_RDONLY);
      // Exit codes for system errors are 128 plus errno: a missing file (ENOENT, 2) gives 130.
      if (dataFd < 0) return fatal(":-( unable to open64(\"" + o.imageFile + "\",O_RDONLY): " + strerror(errno), 128 + errno);
      struct stat sb{};
      fstat(dataFd, &sb);
      total = sb.st_size;
    }
    if (o.dryRun) return 0;
  } else {
    const char* mk = startedPrivileged() ? "/usr/bin/genisoimage" : getenv("MKISOFS");
    // An empty MKISOFS counts as unset. The bare default name is looked up on PATH by execvp
    // below.
    std::string mkisofs = mk && *mk ? mk : "genisoimage";
    std::vector<std::string> av = {mkisofs};
    if (append) {
      av.push_back("-C");
      // The second number tells mkisofs at which sector its output will land, so the block
      // addresses in it fit. It must be the same start that copyIntoImage is given.
      av.push_back(fmt("16,%ld", start));
      av.push_back("-M");
      av.push_back("/dev/fd/4");
    }
    for (auto& m : o.mkisofs) av.push_back(m);
    std::string echo;
    for (auto& x : av) echo += (echo.empty() ? "" : " ") + x;
    out("Executing '" + echo + " | builtin_dd of=" + o.dev + " obs=32k seek=" + std::to_string(start / 16) + "'\n");
    int pfd[2];
    if (pipe(pfd) != 0) return fatal(":-( unable to pipe: " + std::string(strerror(errno)), 128 + errno);
    // Opened before the fork so that the child inherits it; the parent closes its own copy right
    // afterwards.
    int prev = append ? openFarmFile(d->imagePath(), O_RDONLY) : -1;
    child = fork();
    if (child == 0) {
      dup2(pfd[1], 1);
      // Both pipe ends go before descriptor 4 is filled. One of them may itself be number 4, and
      // closing it later would take the previous session away from mkisofs.
      close(pfd[0]);
      close(pfd[1]);
      // dup2 makes a copy without the close-on-exec flag, but does nothing when source and target
      // are equal, so a descriptor that is already 4 has its flag cleared by hand.
      if (prev >= 0) {
        if (prev == 4) fcntl(4, F_SETFD, 0);   // the farm's files open close-on-exec
        else dup2(prev, 4);
        if (prev != 4) close(prev);
      }
      std::vector<char*> cav;
      for (auto& x : av) cav.push_back(x.data());
      cav.push_back(nullptr);
      execvp(cav[0], cav.data());
      fprintf(stderr, ":-( unable to execute %s: %s\n", cav[0], strerror(errno));
      // _exit leaves the parent's exit handlers and buffered output alone in the child. The parent
      // reports the 127 as the status of mkisofs.
      _exit(127);
    }
    // The read end sees the end of the data only when no write end is left open. With this one
    // kept, the copy would wait forever after mkisofs is done.
    close(pfd[1]);
    if (prev >= 0) close(prev);
    dataFd = pfd[0];
    if (o.dryRun) {
      // Nothing reaches the medium; let mkisofs finish into the void.
      char buf[65536];
      // The pipe has to be emptied before waitpid, or a child with more output than the pipe holds
      // would block and never exit.
      while (read(dataFd, buf, sizeof buf) > 0) {
      }
      int status = 0;
      waitpid(child, &status, 0);
      return 0;
    }
  }

  bool preformat = st.medium == "DVD+RW" && !st.formatted && !append;
  if (preformat) err(o.dev + ": pre-formatting blank DVD+RW...\n");
  // At least 1, because the speed is a divisor for the pacing and the remaining time.
  int maxSpeed = std::max(1, d->id().writeSpeeds.count(st.medium) ? d->id().writeSpeeds.at(st.medium) : 1);
  // A wish above the drive's limit is cut down: -speed=99 for a 16x DVD+R gives 16.
  int speed = o.speed > 0 ? std::min(o.speed, maxSpeed) : maxSpeed;
  double bps = speed * kDvd1x;

  // Write.
  long long done = 0;
  bool announced = false;
  double t0 = nowSeconds(), lastTick = t0;
  long long nextStep = total > 0 ? total / 10 : 0;
  // Takes the bytes written so far, not an increment. Pacing compares them with the time since t0:
  // at 8x, 110.8 MB are due after 10 seconds. One call sleeps 5 seconds at most; what is left is
  // made up by later calls, since the due time counts from the start.
  auto tick = [&](long long n) {
    done = n;
    if (!announced) {
      announced = true;
      // Converts from units of 1385 to the printed 1352: 16x shows as 16.4x.
      err(o.dev + fmt(": \"Current Write Speed\" is %.1fx1352KBps.\n", speed * 1.0245));
    }
    if (!farm->instant()) {
      double due = t0 + done / bps, left = due - nowSeconds();
      if (left > 0) usleep(useconds_t(std::min(left, 5.0) * 1e6));
    }
    // Own progress lines only in image mode, as growisofs does.
    if (!o.imageFile.empty() && total > 0) {
      double now = nowSeconds();
      // Instant farms have no meaningful clock, so they print at each tenth of the data. Paced
      // ones print every 3.3 seconds or more.
      bool due = farm->instant() ? done >= nextStep : now - lastTick >= 3.3;
      if (due && done < total) {
        lastTick = now;
        nextStep += total / 10;
        // The average since the start, not the momentary speed. In the first millisecond the
        // nominal speed stands in, as the elapsed time may be next to zero.
        double el = now - t0, x = el > 0.001 ? done / el / kDvd1x : speed;
        if (farm->instant()) x = speed;
        progressLine(done, total, x, (total - done) / (x * kDvd1x));
      }
    }
  };
  long long got = 0;
  bool injected = false;   // a medium error was injected into this write
  long capacityLeft = st.capacity - start;
  if (zero) {
    // Overwrite the whole medium with zeros: the image becomes an empty sparse file.
    truncateFarmFile(d->imagePath(), 0);
    long long step = total / 10;
    // The test for step keeps a total below 10 bytes from looping forever. The steps may end a
    // little short of the total, so got is set separately afterwards.
    for (long long n = step; n <= total && step > 0; n += step) {
      tick(n);
      if (!farm->instant()) usleep(200000);   // do not make a demo wait for 4.7 GB
    }
    got = total;
  } else {
    // -1 means no limit, which is what -overburn asks for.
    long long limit = o.overburn ? -1 : (long long)capacityLeft * 2048;
    // start is never negative, so a failAt of -1 (off) does not trigger, nor does a sector before
    // the new data. With start 1008 and failAt 1100, 92 sectors or 188416 bytes get through.
    bool failing = st.failAt >= start;
    long long failBytes = (long long)(st.failAt - start) * 2048;
    if (total > 0 && limit >= 0 && total > limit) {
      err(fmt(":-( %s: %ld blocks are free, %lld to be written!\n", o.dev.c_str(), capacityLeft, (total + 2047) / 2048));
      return 128 + ENOSPC;
    }
    // The copy stops at whichever comes first, the failing sector or the end of the disc. Which
    // one it was is worked out from got below.
    got = copyIntoImage(dataFd, d->imagePath(), start, failing && (limit < 0 || failBytes < limit) ? failBytes : limit, tick);
    if (failing && got >= failBytes) {
      err(fmt(":-[ WRITE@LBA=%lXh failed with SK=3h/WRITE ERROR]: Input/output error\n", st.failAt));
      err(":-( write failed: Input/output error\n");
      if (child > 0) kill(child, SIGTERM);
      // Keeps the check further down from blaming mkisofs for the SIGTERM sent here, so the part
      // already written is still recorded.
      injected = true;
    } else if (limit >= 0 && got >= limit) {
      // Data that fills the disc exactly also stops at the limit. Only if one more byte can be
      // read was there too much.
      char c;
      if (read(dataFd, &c, 1) == 1) {
        err(fmt(":-[ WRITE@LBA=%lXh failed with SK=5h/LBA OUT OF RANGE]: No space left on device\n", st.capacity));
        err(":-( write failed: No space left on device\n");
        if (child > 0) kill(child, SIGTERM);
      }
    }
    // Comes before waitpid: a child still writing then gets a broken pipe instead of blocking on a
    // full one.
    close(dataFd);
  }
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    if (!injected && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
      err(":-( mkisofs has failed: " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128) + "\n");
      return 1;
    }
  }
  // With no data at all the callback may not have run, and the speed line would be missing.
  if (!announced) tick(0);
  // A partly filled last sector counts as a whole one: 2049 bytes make 2.
  long sectors = long((got + 2047) / 2048);
  // A weak spot of the medium: written without an error, read back damaged.
  bool spoiled = !zero && !injected && st.weakAt >= start && st.weakAt < start + sectors &&
                 spoilSector(d->imagePath(), st.weakAt);

  err(o.dev + ": flushing cache\n");
  if (overwritable) {
    if (append) {
      // The new volume descriptors go to the start of the medium, so the disc
      // shows the new session.
      err(o.dev + ": copying volume descriptor(s)\n");
      int fd = openFarmFile(d->imagePath(), O_RDWR);
      if (fd >= 0) {
        char buf[2048];
        // Descriptors begin at sector 16 of a session, so with start 1008 sector 1024 is copied to
        // 16, and so on. The one of type 255 ends the set and is itself copied before the loop
        // stops; 32 is the upper bound if none turns up.
        for (long k = 16; k < 16 + 32; ++k) {
          if (pread(fd, buf, sizeof buf, off_t(start + k) * 2048) != (ssize_t)sizeof buf) break;
          if (pwrite(fd, buf, sizeof buf, off_t(k) * 2048) != (ssize_t)sizeof buf) break;
          if ((unsigned char)buf[0] == 255) break;
        }
        close(fd);
      }
      err(o.dev + ": flushing cache\n");
    }
    err(o.dev + ": stopping de-icing\n");
    err(o.dev + ": writing lead-out\n");
    paceSleep(*farm, 1.5);
    if (preformat) err(o.dev + ": reloading tray\n");
  } else if (st.medium == "DVD-R") {
    err(o.dev + ": updating RMA\n");
    err(o.dev + ": closing session\n");
    paceSleep(*farm, 2.0);
    err(o.dev + ": reloading tray\n");
  } else {
    err(o.dev + ": closing track\n");
    err(o.dev + ": closing session\n");
    paceSleep(*farm, 2.0);
    err(o.dev + ": reloading tray\n");
  }

  // The write ran without the lock, so the state is fetched anew and only the fields this write
  // affects are changed. Saving the old copy could undo what simdrive set in the meantime, such as
  // a new autoload.
  DriveLock lock(d->dir());
  auto now = farm->find(o.dev);
  DriveState& ns = now->state();
  if (zero) {
    ns.tracks.clear();
    ns.closed = false;
  } else if (overwritable) {
    ns.tracks.clear();
    Track t;
    t.start = 0;
    // A rewritable disc has one track from sector 0 that covers old and new data: 500 sectors
    // added at 1008 give a length of 1508.
    t.length = start + sectors;
    ns.tracks.push_back(t);
    ns.closed = false;
  } else {
    Track t;
    t.start = start;
    t.length = sectors;
    t.session = append ? ns.sessions() + 1 : 1;
    if (!append) ns.tracks.clear();
    ns.tracks.push_back(t);
    // Without -dvd-compat the disc stays open, and a later -M can add to it.
    ns.closed = o.dvdCompat;
  }
  if (st.medium == "DVD+RW") ns.formatted = true;
  // Cleared only when it struck. A failure set for a sector this write did not reach stays in
  // force for a later one; weakAt is handled the same way.
  if (injected) ns.failAt = -1;
  if (spoiled) ns.weakAt = -1;
  now->save();
  return 0;
}

int main(int argc, char** argv) {
  dropPrivileges();
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // A file of the farm that cannot be opened or written (a link, a lost right).
    err(std::string(":-( ") + e.what() + "\n");
    return 1;
  }
}
