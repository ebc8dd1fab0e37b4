/*
 * Produces the texts of a simulated drive's answers and writes them to the standard descriptors.
 * unitState turns the drive's state into a Sense, senseDump prints a failed one, and traceCommand
 * embeds that dump in a trace entry. The trace address is kept in file-wide variables, so
 * setTraceAddress must run before traceCommand or the entry names 0,0,0.
 */
#include "Scsi.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace vd::sim {

// The order matters: an open tray is reported whatever medium is recorded, and the ready time
// counts only with a medium in a closed tray. The all-zero Sense at the end means ready.
Sense unitState(const DriveState& st) {
  if (st.trayOpen) return {2, 0x3A, 0x02, "medium not present - tray open"};
  if (!st.hasMedium()) return {2, 0x3A, 0x01, "medium not present - tray closed"};
  if (st.readyAt > nowSeconds()) return {2, 0x04, 0x01, "logical unit is in process of becoming ready"};
  return {};
}

static const char* keyName(int key) {
  switch (key) {
    case 0: return "No Additional Sense";
    case 2: return "Not Ready";
    case 3: return "Medium Error";
    case 4: return "Hardware Error";
    case 5: return "Illegal Request";
    case 6: return "Unit Attention";
    default: return "Vendor Unique";
  }
}

std::string senseDump(const std::string& cmdName, const std::string& cdb, const Sense& s, int timeout) {
  std::string r;
  r += "Errno: 5 (Input/output error), " + cmdName + " scsi sendcmd: no error\n";
  r += "CDB:  " + cdb + "\n";
  r += "status: 0x2 (CHECK CONDITION)\n";
  // Key, code and qualifier sit at bytes 2, 12 and 13; an open tray shows 02, 3A and 02 there.
  r += fmt("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", s.key, s.code, s.qual);
  r += fmt("Sense Key: 0x%X %s, Segment 0\n", s.key, keyName(s.key));
  r += fmt("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", s.code, s.qual, s.text.c_str());
  r += "Sense flags: Blk 0 (not valid) \n";
  r += fmt("cmd finished after 0.000s timeout %ds\n", timeout);
  return r;
}

static int traceBus = 0, traceTarget = 0, traceLun = 0;

void setTraceAddress(const std::string& busAddress) {
  std::string a = busAddress.rfind("ATAPI:", 0) == 0 ? busAddress.substr(6) : busAddress;
  int b, t, l;
  // Parsed into locals so that text without three numbers leaves the previous address whole.
  // "ATAPI:0,1,0" and "0,1,0" give the same result.
  if (sscanf(a.c_str(), "%d,%d,%d", &b, &t, &l) == 3) {
    traceBus = b;
    traceTarget = t;
    traceLun = l;
  }
}

std::string traceCommand(const std::string& cmdName, const std::string& cdb, const Sense& s,
                         const std::string& dataLine) {
  std::string r = "\nExecuting '" + cmdName + "' command on Bus " + std::to_string(traceBus) + " Target " +
                  std::to_string(traceTarget) + ", Lun " + std::to_string(traceLun) + " timeout 40s\n";
  r += "CDB:  " + cdb + "\n";
  // The dump brings its own "cmd finished" line, and a failed command shows no data line.
  if (!s.ok()) return r + senseDump(cmdName, cdb, s);
  r += "cmd finished after 0.000s timeout 40s\n";
  if (!dataLine.empty()) r += dataLine + "\n";
  return r;
}

std::string hexBytes(const std::string& bytes) {
  std::string r;
  // The unsigned type keeps bytes from 80 up at two digits instead of sign-extending them.
  for (unsigned char c : bytes) r += fmt(r.empty() ? "%02X" : " %02X", c);
  return r;
}

std::string vendor8(const DriveIdentity& id) { return padRight(id.vendor, 8); }
std::string product16(const DriveIdentity& id) { return padRight(id.product, 16); }
std::string revision4(const DriveIdentity& id) { return padRight(id.revision, 4); }

// Continues after partial writes and interrupts; any other failure drops the rest without telling
// the caller.
void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}
void out(const std::string& s) { writeAll(1, s); }
void err(const std::string& s) { writeAll(2, s); }

}  // namespace vd::sim
