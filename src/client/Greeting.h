// What a station announces in its greeting (the options report) and the
// capacities of the media it writes: shared by every client of the
// protocol, so that the command-line client and the browser client check a
// job against the same figures.
#pragma once

#include <string>
#include <vector>

namespace vdc {

// The options report of the greeting.
struct ServerInfo {
  std::string banner;
  std::vector<std::string> options;   // the HINT lines, as sent
  std::vector<std::string> info;      // the INFO lines (banner, greeting file)
  std::vector<std::string> dvdTypes;  // DVD types the writers write
  int maxCopies = 1;
  int maxSpeed = 0;
  long long maxMB = -1;               // per session, -1 unknown
  bool has(const std::string& option) const;
};
// Reads the greeting's lines into a ServerInfo.
ServerInfo parseGreeting(const std::vector<std::string>& lines);

// Sectors of 2048 bytes.
constexpr long long kCDSectors = 360000;      // 80 minutes
constexpr long long kDVDSectors = 2295104;    // the station's DVD capacity
constexpr long long kCDAudioBytes = kCDSectors * 2352;
long long capacityBytes(const std::string& medium);

}  // namespace vdc
