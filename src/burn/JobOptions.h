// The job options of one protocol handler: every option the set commands
// change, read later by the burn steps and the tool drivers. Reset by
// resetOptions, newSession and openSession; see reset() for which fields
// keep their value.
#pragma once

#include <string>

namespace vd {

struct JobOptions {
  // Longest accept key, write-protection key and volume ID.
  static constexpr size_t kMaxKeyLength = 32;

  int protocolVersion = 1;        // kept by reset(); setProtocol
  std::string acceptKey;          // at most 32 characters
  bool blankTOC = false;
  std::string bootImage;          // session-relative, no leading '/'
  bool burnOffline = false;
  bool trackInfoFiles = false;    // kept by reset(); putTrack of type "inf"
  bool closeCD = true;            // true for protocol 1, else false
  int copies = 1;
  bool DAO = false;
  bool DVDVideo = false;
  bool format = false;
  bool HFS = false;
  bool hideContents = false;
  bool joliet = true;             // true for protocol 1, else false
  bool laserOff = false;
  std::string medium;             // "", "CD-R", "CD-RW", "DVD-R", ...
  bool overburn = false;
  bool rejectEmptyCD = false;
  bool rejectWithoutUserID = false;
  bool rockRidge = true;          // true for protocol 1, else false
  int speed = 0;                  // 0 = the writer's default
  bool verify = false;
  // A manifest of every file's SHA-256 in the data disc's root (and the
  // image's MD5 implanted where the image is a file): 1 on, 0 off, -1 as
  // the station's setting `manifest` says. setManifest [on|off]
  int manifest = -1;
  std::string volumeID;           // at most 32 characters
  std::string writeProtectionKey; // at most 32 characters
  std::string writer;
  std::string projectFrom = "-";
  std::string projectTo = "-";
  std::string projectLabel = "-";
  std::string projectContents = "-";

  JobOptions() { reset(); }

  // The values after resetOptions/newSession/openSession. protocolVersion
  // and trackInfoFiles are kept; closeCD, joliet and rockRidge follow the
  // protocol version.
  void reset() {
    const int version = protocolVersion;
    const bool trackInfo = trackInfoFiles;
    *this = JobOptions(Uninitialised{});
    protocolVersion = version;
    trackInfoFiles = trackInfo;
    const bool v1 = protocolVersion == 1;
    closeCD = v1;
    joliet = v1;
    rockRidge = v1;
  }

  // Cuts a key or volume ID to the longest allowed length.
  static std::string cutKey(const std::string& text) {
    return text.size() > kMaxKeyLength ? text.substr(0, kMaxKeyLength) : text;
  }

 private:
  struct Uninitialised {};
  explicit JobOptions(Uninitialised) {}
};

}  // namespace vd
