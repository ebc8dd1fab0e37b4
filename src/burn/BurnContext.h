// What a tool driver needs of the protocol handler that runs it: the
// channel to the client, the job options, the configuration, the open
// session, the handler's user and job times, the tray flag and the reader
// held for a copy. The drivers read settings and the writer table only
// through `config`, so a test hands them a Config of its own. The
// handler owns one and fills it before it calls a driver; every driver
// works on the drive leases the context carries (the writer of the job,
// the reader of a copy), whichever thread runs it.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "burn/Channel.h"
#include "burn/DriveLease.h"
#include "burn/JobOptions.h"
#include "config/Config.h"

namespace vd {

// The parts of the open session the drivers read.
struct BurnSession {
  std::string dir;                  // the session directory
  std::vector<std::string> tracks;  // track paths in order (rewindTracks/nextTrack)

  // The first track path, "" when the session has no track.
  std::string firstPath() const { return tracks.empty() ? std::string() : tracks.front(); }
  // The directory the image is built from: the first track when it is a
  // directory (a data session), else the session directory.
  std::string imageRoot() const;
};

class BurnContext {
 public:
  // cfg: the configuration the drivers read; callers that have no Config
  // of their own get the daemon's.
  BurnContext(Channel& channel, JobOptions& options, Config& cfg = vd::config)
      : channel(channel), options(options), config(cfg) {}

  Channel& channel;
  JobOptions& options;
  // Settings, tool paths and the writer table. Not const: verify registers
  // a drive's read-speed setting the first time it reads that drive.
  Config& config;
  const BurnSession* session = nullptr;  // null while no session is open
  std::string userName;                  // the handler's user name
  time_t jobStartTime = 0;               // start of the current burn job, 0 = none
  // The drives the job holds: the writer it works on, the reader of a
  // copy. Owned by the job's reservations; null while none is held.
  const DriveLease* writer = nullptr;
  const DriveLease* reader = nullptr;
  // Set when the handler is built; cleared when growisofs reloads the tray
  // itself, so that verify leaves the tray alone once.
  bool trayFlag = true;
  // The disc's manifest for the image's root ("" = none), kept by the job,
  // and the folder verify compares the disc with then: the image root's
  // entries and the manifest as SHA256SUMS, as links.
  std::string manifestFile;
  std::string manifestSource;
  // The per-run output file of the next tool run ("" = the log).
  std::function<std::string()> runLogPath;

  std::string nextRunLogPath() const { return runLogPath ? runLogPath() : std::string(); }
  void hint(const std::string& text) { channel.sendMessage("HINT", text); }
};

}  // namespace vd
