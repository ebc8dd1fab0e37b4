#include "client/DiscOptions.h"

#include <algorithm>

namespace vdc {

std::vector<CommandWords> discOptionCommands(const DiscOptions& o, DiscKind kind) {
  std::vector<CommandWords> out;
  auto add = [&](const char* word, std::vector<std::string> args = {}) {
    out.push_back({word, std::move(args)});
  };
  if (!o.medium.empty()) add("setMedium", {o.medium});
  if (o.speed > 0) add("setSpeed", {std::to_string(o.speed)});
  if (o.copies > 1) add("setCopies", {std::to_string(o.copies)});
  if (o.verify) add("setVerify");
  if (kind == DiscKind::Data) {
    if (o.joliet) add("setJoliet");
    if (o.rockRidge) add("setRockRidge");
    if (o.hfs) add("setHFS");
    if (!o.volumeID.empty()) add("setVolumeID", {o.volumeID});
    // Only a client that asks sends it: stations without manifests and
    // their older clients never see the word.
    if (o.manifest) add("setManifest", {*o.manifest ? "on" : "off"});
  }
  if (o.close.value_or(kind == DiscKind::Audio)) add("setCloseCD");
  if (!o.key.empty()) add("setAcceptKey", {o.key});
  if (o.simulate) add("setLaserOff");
  if (o.dao.value_or(kind == DiscKind::Audio)) add("setDAO");
  // A CD that is not empty is written only when the user says so. A DVD is
  // left to the station: it adds a session to a written DVD instead of
  // overwriting it, and where it cannot read a DVD's state (simulated
  // writers) it would take every DVD for a written one.
  if (o.medium.rfind("DVD", 0) != 0) add("setRejectWithoutUserID");
  if (o.offline) add("setBurnOffline");
  return out;
}

std::string infFile(const std::string& albumTitle, const std::string& albumPerformer,
                    const std::string& title, const std::string& performer) {
  // Values between single quotes; a quote inside cannot be carried.
  auto value = [](std::string v) {
    std::replace(v.begin(), v.end(), '\'', '`');
    std::replace(v.begin(), v.end(), '\n', ' ');
    return "'" + v + "'";
  };
  std::string out;
  if (!albumTitle.empty()) out += "Albumtitle=\t" + value(albumTitle) + "\n";
  if (!albumPerformer.empty()) out += "Albumperformer=\t" + value(albumPerformer) + "\n";
  if (!performer.empty()) out += "Performer=\t" + value(performer) + "\n";
  if (!title.empty()) out += "Tracktitle=\t" + value(title) + "\n";
  return out;
}

}  // namespace vdc
