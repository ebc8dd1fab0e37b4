// Shared pieces of the simulated drive's answers: sense dumps, inquiry texts and
// the unit state a TEST UNIT READY reports.
#pragma once

#include <string>

#include "Farm.h"

namespace vd::sim {

struct Sense {
  int key = 0, code = 0, qual = 0;
  std::string text;
  bool ok() const { return key == 0 && code == 0 && qual == 0; }
};

// What TEST UNIT READY answers for the drive's state right now.
Sense unitState(const DriveState& st);

// The libscg style dump of a failed command, as printed on standard error.
std::string senseDump(const std::string& cmdName, const std::string& cdb, const Sense& s,
                      int timeout = 40);

// One "-V" trace entry: blank line, "Executing ...", "CDB:", the dump when it failed,
// "cmd finished ...". The data line (may be empty) follows "cmd finished".
std::string traceCommand(const std::string& cmdName, const std::string& cdb, const Sense& s,
                         const std::string& dataLine = "");

// Bus, target and LUN named by the "-V" trace lines.
void setTraceAddress(const std::string& busAddress);

std::string hexBytes(const std::string& bytes);  // "48 4C 2D ..."

// Inquiry strings padded as the drive reports them.
std::string vendor8(const DriveIdentity& id);
std::string product16(const DriveIdentity& id);
std::string revision4(const DriveIdentity& id);

// Writes all of a buffer to a descriptor.
void writeAll(int fd, const std::string& s);
void out(const std::string& s);   // standard output, unbuffered
void err(const std::string& s);   // standard error, unbuffered

}  // namespace vd::sim
