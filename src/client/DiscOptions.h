// The options of a disc as protocol commands, and the CD-TEXT of an audio
// track: what every client of the protocol sends before burnSession, so
// that the command-line client and the browser client ask the station for
// the same disc with the same words.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vdc {

enum class DiscKind { Data, Image, Audio };

struct DiscOptions {
  std::string medium;            // "" leaves it to the station
  int speed = 0;                 // 0: the station's default
  int copies = 1;
  bool verify = false;
  bool joliet = false, rockRidge = false, hfs = false;  // data discs only
  std::string volumeID;          // data discs only; "" for none
  std::optional<bool> close;     // unset: closed for audio, open otherwise
  std::string key;               // the medium key to accept, "" for none
  bool simulate = false;
  std::optional<bool> dao;       // unset: disc-at-once for audio
  bool offline = false;          // the station goes on when the client leaves
  std::optional<bool> manifest;  // data discs: SHA256SUMS in the root; unset: the station's default
};

struct CommandWords {
  std::string word;
  std::vector<std::string> args;
};

// The set... commands for these options, in the order the station expects.
std::vector<CommandWords> discOptionCommands(const DiscOptions& o, DiscKind kind);

// The CD-TEXT info file of an audio track (cdrecord's -useinfo form).
std::string infFile(const std::string& albumTitle, const std::string& albumPerformer,
                    const std::string& title, const std::string& performer);

}  // namespace vdc
