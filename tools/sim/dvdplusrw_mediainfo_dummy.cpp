// dvd+rw-mediainfo-dummy: describes the DVD in a drive of the virtual drive farm.
//   dvd+rw-mediainfo-dummy DEVICE
#include <string>

#include "Farm.h"
#include "Scsi.h"

using namespace vd::sim;

namespace {

// The leading blank indents the label under its section heading, and the padding puts the value at
// column 24.
std::string item(const std::string& label, const std::string& value) {
  return padRight(" " + label + ":", 24) + value + "\n";
}

// Speeds are whole multiples of the DVD 1x rate of 1385 KB/s: speed(8) gives "8.0x1385=11080KB/s".
std::string speed(int x) { return fmt("%.1fx1385=%dKB/s", double(x), x * 1385); }

}  // namespace

int main(int argc, char** argv) {
  dropPrivileges();
  if (argc != 2) {
    err("usage: dvd+rw-mediainfo /dev/dvd\n");
    return 150;
  }
  std::string dev = argv[1];
  auto farm = Farm::locate();
  auto d = farm ? farm->find(dev) : std::nullopt;
  if (!d) {
    err(dev + ": unable to open: No such file or directory\n");
    return 130;
  }
  {
    // Opening the device closes an open tray; an undecided disc becomes a blank
    // recordable DVD, the disc one asks about before writing.
    DriveLock lock(d->dir());
    // The first lookup was made without the lock, so the drive is read again here. d then takes
    // this copy, so that the report shows the disc an autoload has just put in.
    auto fresh = farm->find(dev);
    if (fresh && applyAutoload(*fresh, farm->instant(),
                               {{"DVD+R", false}, {"DVD-R", false}, {"DVD+RW", false}, {"DVD-RW", false}}))
      fresh->save();
    if (fresh) d = fresh;
  }
  const DriveIdentity& id = d->id();
  out(padRight("INQUIRY:", 24) + "[" + padRight(id.vendor, 8) + "][" + padRight(id.product, 16) + "][" +
      padRight(id.revision, 4) + "]\n");
  out("GET [CURRENT] CONFIGURATION:\n");
  const DriveState& st = d->state();
  // Only code 3Ah, medium not present, ends the report here. A drive that is not ready for some
  // other reason is still described.
  if (!unitState(st).ok() && unitState(st).code == 0x3A) {
    err(":-( no media mounted, exiting...\n");
    return 251;
  }
  if (!isDvdMedium(st.medium) || !id.reads(st.medium)) {
    err(":-( non-DVD media mounted, exiting...\n");
    return 252;
  }
  std::string m = st.medium;
  // Only DVD-RW has two profiles, told apart by the formatted flag. A DVD type not named here ends
  // up as DVD-ROM.
  std::string mounted = m == "DVD+RW" ? "1Ah, DVD+RW"
                        : m == "DVD+R" ? "1Bh, DVD+R"
                        : m == "DVD-R" ? "11h, DVD-R Sequential"
                        : m == "DVD-RW" ? (st.formatted ? "13h, DVD-RW Restricted Overwrite" : "14h, DVD-RW Sequential")
                                        : "10h, DVD-ROM";
  out(item("Mounted Media", mounted));
  // 0 means that the drive cannot write this medium, and it drops each of the speed and write
  // performance lines.
  int w = id.writeSpeeds.count(m) ? id.writeSpeeds.at(m) : 0;
  if (w > 0) {
    out(item("Current Write Speed", speed(w)));
    int n = 0;
    // Halves the top speed down to 2x, in at most four lines: 16 gives 16, 8, 4, 2, while 6 gives
    // 6 and 3.
    for (int s = w; s >= 2 && n < 4; s /= 2) out(item(fmt("Write Speed #%d", n++), speed(s)));
  }
  long cap = st.capacity;
  out("GET [CURRENT] PERFORMANCE:\n");
  if (w > 0) out(item("Write Performance", speed(w) + fmt("@[0 -> %ld]", cap - 1)));
  out("READ DVD STRUCTURE[#0h]:\n");
  out(item("Media Book Type", m.rfind("DVD-R", 0) == 0 ? "25h, DVD-R book [revision 5]" : "00h, DVD-ROM book [revision 0]"));
  out(item("Legacy lead-out at", fmt("%ld*2KB=%lld", cap, (long long)cap * 2048)));
  out("READ DISC INFORMATION:\n");
  // Such discs are written over in place, so once they hold data they count as complete even
  // though growisofs leaves closed unset on them.
  bool overwritable = m == "DVD+RW" || (m == "DVD-RW" && st.formatted);
  // Blank is tested first, so an empty DVD+RW reports "blank" and not "complete". The strings also
  // steer the lines below, which compare against them.
  const char* status = st.blank() ? "blank" : (st.closed || overwritable || isPressed(m)) ? "complete" : "appendable";
  out(item("Disc status", status));
  // An appendable disc has an open, empty session after the written ones, which counts too: one
  // written session gives 2. A blank disc has just that empty one.
  int sessions = st.blank() ? 1 : st.sessions() + (std::string(status) == "appendable" ? 1 : 0);
  out(item("Number of Sessions", std::to_string(sessions)));
  out(item("State of Last Session", std::string(status) == "complete" ? "complete" : "empty"));
  if (std::string(status) != "complete") out(item("\"Next\" Track", std::to_string(st.tracks.size() + 1)));
  out(item("Number of Tracks", std::to_string(std::max<size_t>(1, st.tracks.size() + (std::string(status) == "appendable" ? 1 : 0)))));
  if (m == "DVD+RW") {
    if (st.formatted) out(item("BG Format Status", "complete"));
    out("READ FORMAT CAPACITIES:\n");
    out(fmt(" %s:\t\t%ld*2048=%lld\n", st.formatted ? "formatted" : "unformatted", cap, (long long)cap * 2048));
    out(fmt(" 26h(0):\t\t%ld*2048=%lld\n", cap, (long long)cap * 2048));
  }
  // n goes on counting after the loop, so the empty track reported below gets the number after the
  // last written one.
  int n = 1;
  for (const Track& t : st.tracks) {
    out(fmt("READ TRACK INFORMATION[#%d]:\n", n++));
    out(item("Track State", overwritable ? "invisible incremental" : "invisible"));
    out(item("Track Start Address", fmt("%ld*2KB", t.start)));
    out(item("Free Blocks", "0*2KB"));
    out(item("Track Size", fmt("%ld*2KB", t.length)));
  }
  // The space still to be written is reported as one more track, from the next writable sector up
  // to the capacity.
  if (st.blank() || std::string(status) == "appendable") {
    long next = st.nextWritable();
    out(fmt("READ TRACK INFORMATION[#%d]:\n", n));
    out(item("Track State", overwritable ? "invisible incremental" : "blank"));
    out(item("Track Start Address", fmt("%ld*2KB", next)));
    out(item("Next Writable Address", fmt("%ld*2KB", next)));
    out(item("Free Blocks", fmt("%ld*2KB", cap - next)));
    out(item("Track Size", fmt("%ld*2KB", cap - next)));
  }
  long readable = st.endOfData();
  out(padRight("READ CAPACITY:", 24) + fmt("%ld*2048=%lld\n", readable, (long long)readable * 2048));
  return 0;
}
