// dvd+rw-format-dummy: formats a DVD+RW or DVD-RW of the virtual drive farm.
//   dvd+rw-format-dummy [-force[=full]] [-lead-out|-blank[=full]] [-ssa=...] DEVICE
#include <exception>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "Farm.h"
#include "Scsi.h"

using namespace vd::sim;

// Simulates formatting or blanking a rewritable DVD by changing the stored state of a drive in the
// farm. Arguments select the drive; autoload may then fill its tray, and the medium is checked
// before progress is printed and the disc cleared. The drive lock is taken twice, for the autoload
// and for the final write, and is not held during the waits between. Refusals print a message and
// return 0, while exceptions reach main and give 1.
static int run(int argc, char** argv) {
  const std::string banner = "* BD/DVD\xC2\xB1RW/-RAM format utility by <appro@fy.chalmers.se>, version 7.1.\n";
  std::string dev;
  bool force = false, blank = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Prefix matches, so -force=full acts exactly like -force; the same holds for -blank.
    if (a.rfind("-force", 0) == 0) force = true;
    else if (a.rfind("-blank", 0) == 0) blank = true;
    else if (a == "-lead-out" || a.rfind("-ssa", 0) == 0 || a == "-gui") {
    } else if (a[0] != '-') dev = a;
    else dev.clear(), argc = 0;
  }
  err(banner);
  if (dev.empty()) {
    err("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n"
        "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
    return 0;
  }
  auto farm = Farm::locate();
  auto d = farm ? farm->find(dev) : std::nullopt;
  if (!d) {
    err(":-( unable to open(\"" + dev + "\"): No such file or directory\n");
    return 0;
  }
  {
    // What the autoload user puts into an undecided tray: a written rewritable DVD.
    const Look look = blank ? Look{{"DVD-RW", true}, {"DVD+RW", true}} : Look{{"DVD+RW", true}, {"DVD-RW", true}};
    DriveLock lock(d->dir());
    // Looked up again under the lock, since the first lookup ran without it.
    auto fresh = farm->find(dev);
    if (applyAutoload(*fresh, farm->instant(), look)) fresh->save();
    d = fresh;
  }
  DriveState& st = d->state();
  Sense s = unitState(st);
  if (s.code == 0x04) {
    double left = st.readyAt - nowSeconds();
    // The extra 1000 microseconds carry the wait just past readyAt: 2.5 seconds left sleeps
    // 2501000.
    if (left > 0 && left < 60) usleep(useconds_t(left * 1e6) + 1000);
    st.readyAt = 0;
    s = unitState(st);
  }
  if (!s.ok() || (st.medium != "DVD+RW" && st.medium != "DVD-RW") || !d->id().writes(st.medium)) {
    err(":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray\n");
    return 0;
  }
  if (st.medium == "DVD+RW") {
    err("* 4.7GB DVD+RW media detected.\n");
    if (st.formatted && !force) {
      err(":-( media is already formatted, lead-out is currently at " + std::to_string(st.capacity * 2) +
          " KB which is 100.0% of total capacity.\n"
          "- you have the option to re-run dvd+rw-format with:\n"
          "  -lead-out to elicit lead-out relocation for better DVD-ROM compatibility\n"
          "  -force to enforce new format (not recommended) and wipe the data\n");
      return 0;
    }
  } else {
    err("* 4.7GB DVD-RW media in Sequential mode detected.\n");
  }
  std::string prev;
  err(blank ? "* blanking ." : "* formatting .");
  double total = farm->instant() ? 0 : 6.0;
  for (int step = 0; step <= 5; ++step) {
    std::string p = fmt("%.1f%%", step * 16.68);
    // Backspaces cover the previous figure: one for the dot at first, then four for "0.0%" before
    // "16.7%". The last figure is 83.4%.
    err(std::string(prev.empty() ? 1 : prev.size(), '\b') + p);
    prev = p;
    paceSleep(*farm, total / 6);
  }
  err("\b|\b/\b-\n");

  DriveLock lock(d->dir());
  // A fresh lookup again, because the lock was free while the progress ran.
  auto now = farm->find(dev);
  now->clearDisc();
  // Blanking stores the disc as unformatted, so a later DVD+RW run needs no -force.
  now->state().formatted = !blank;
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
