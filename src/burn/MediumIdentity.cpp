/*
 * Decides whether the medium in a writer suits the job, and turns writer tables and writer states
 * into text for the client. isMediumOK collects the held writer's status, two settings and a
 * ToolProbe, and judgeMedium decides from these. The probe's methods return nothing: their
 * findings are read back from the shared WriterStatus, so each tool must run before the field it
 * fills is looked at. The support list built from the writers' speed tables serves both the
 * greeting hints and the check that refuses a DVD type.
 */
#include "burn/MediumIdentity.h"

#include <strings.h>

#include <ctime>

#include "burn/DVD.h"
#include "burn/DriverUtil.h"
#include "burn/Inspection.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

using namespace driver;

namespace {

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Swallows only Exception and types derived from it; anything else still passes through to the
// caller.
template <typename F>
void ignoringFailure(F f) {
  try {
    f();
  } catch (const Exception&) {
  }
}

class ToolProbe : public MediumProbe {
 public:
  explicit ToolProbe(BurnContext& ctx) : ctx_(ctx) {}
  void mediainfo() override { run_DVDplusRW_mediainfo(ctx_); }
  // The vd:: is needed: inside the class the plain name finds the member, which takes no argument
  // and hides the free function.
  void readTOC() override { vd::readTOC(ctx_); }
  void readISOHeader() override { vd::readISOHeader(ctx_); }
  void eject() override { ejectWriter(ctx_); }

 private:
  BurnContext& ctx_;
};

}  // namespace

// For "Key: abc, X" the colon is at 3 and the comma at 8, so substr(5, 3) gives "abc". In "Key: ,
// X" the comma is at 5, below 3 + 3, and the result is empty.
std::string userIdOfPreparer(const std::string& preparer) {
  size_t colon = preparer.find(": ");
  size_t comma = preparer.find(", ");
  if (colon == std::string::npos || comma == std::string::npos || comma < colon + 3) return "";
  return preparer.substr(colon + 2, comma - colon - 2);
}

// Checks run from cheap to costly: type, then blank or not, then owner. Every path that returns
// false has called eject first, and a failing eject doesn't change the verdict.
bool judgeMedium(BurnContext& ctx, WriterStatus& writer, const MediumSettings& settings,
                 MediumProbe& probe) {
  const JobOptions& o = ctx.options;
  Channel& ch = ctx.channel;
  auto eject = [&]() { ignoringFailure([&]() { probe.eject(); }); };

  // Runs before mediumType() is read, so that a type recorded by this run is the one compared
  // below.
  if (settings.DVDSupport) probe.mediainfo();

  const std::string found = writer.mediumType();
  // An empty medium option accepts any type; otherwise the names must match exactly, so "CD-R"
  // refuses a "CD-RW".
  if (!o.medium.empty() && found != o.medium) {
    ch.sendNumbered(901, found, 10);
    ch.sendNumbered(901, o.medium + " expected, " + found + " found -> eject", 5);
    eject();
    return false;
  }

  // Without write protection no user ID is read, so rejectWithoutUserID can only be met by a blank
  // medium. rejectEmptyCD has no effect on this path.
  if (!settings.writeProtection) {
    if (o.rejectWithoutUserID) {
      VD_LOG(5, "Server::isMediumOK()");
      ignoringFailure([&]() { probe.readTOC(); });
      // Only the value 1 means blank. If the TOC run failed, its exception is gone and the
      // decision rests on what the status holds.
      if (writer.isBlank != 1) {
        VD_LOG(5, "not empty -> eject");
        ctx.hint("not empty -> eject");
        eject();
        return false;
      }
    }
    return true;
  }

  VD_LOG(5, "ServerPro::isMediumOK()");
  ctx.hint("Medium detected. Reading TOC...");
  ignoringFailure([&]() { probe.readTOC(); });

  if (writer.isBlank == 1) {
    VD_LOG(5, "medium is blank");
    if (!o.rejectEmptyCD) return true;
    ch.sendNumbered(902, "medium is blank -> eject", 5);
    eject();
    return false;
  }

  VD_LOG(5, "Medium not empty. Reading user ID...");
  ctx.hint("Medium not empty. Reading user ID...");
  // Not wrapped like the TOC run: an exception here leaves the function with no verdict and
  // without opening the tray.
  probe.readISOHeader();

  const std::string preparer = writer.preparerId();
  // The prefix is the one buildMkisofsArgs puts before a write-protection key; it is matched in
  // any letter case.
  if (preparer.size() < 5 || strncasecmp(preparer.c_str(), "Key: ", 5) != 0) {
    VD_LOG(5, "medium has no user ID");
    if (!o.rejectWithoutUserID) return true;
    ch.sendNumbered(904, "no user ID -> eject", 5);
    eject();
    return false;
  }

  const std::string id = userIdOfPreparer(preparer);
  ch.sendNumbered(903, id, 10);
  VD_LOG(5, "medium has user ID \"" + id + "\"");
  if (equalsIgnoreCase(id, o.acceptKey)) return true;
  VD_LOG(5, "user ID \"" + id + "\" != \"" + o.acceptKey + "\"");
  ch.sendNumbered(905, "invalid user ID \"" + id + "\" -> eject", 5);
  eject();
  return false;
}

bool isMediumOK(BurnContext& ctx) {
  HeldWriter held = heldWriter(ctx);
  MediumSettings settings;
  settings.DVDSupport = ctx.config.getActiveBoolean("DVDSupport");
  settings.writeProtection = ctx.config.getActiveBoolean("writeProtection");
  ToolProbe probe(ctx);
  return judgeMedium(ctx, held.status, settings, probe);
}

// Appends a type for each writer whose maximum speed for it is not 0, so two DVD-R writers give
// "DVD-R DVD-R". Each text ends in a blank, and the last one is removed before returning.
std::string supportedMediaOf(const WriterEntry* writers, int count) {
  static const struct {
    int index;
    const char* text;
  } kTypes[] = {{4, "DVD-R "}, {5, "DVD-RW "}, {6, "DVD+R "}, {7, "DVD+RW "}};
  std::string list;
  for (int i = 0; i < count; ++i)
    for (const auto& t : kTypes)
      if (writers[i].maxSpeeds[static_cast<size_t>(t.index)] != 0) list += t.text;
  VD_LOG(5, "getSupportedMedia(): <" + list + ">");
  if (!list.empty()) list.pop_back();
  return list;
}

std::string getSupportedMedia(const Config& cfg) {
  int count = cfg.writerCount;
  if (count > kMaxWriters) count = kMaxWriters;
  if (count < 0) count = 0;
  return supportedMediaOf(cfg.writers.data(), count);
}

void checkMediumSupport(const std::string& mediumType, const Config& cfg) {
  if (!cfg.getActiveBoolean("DVDSupport")) throw Exception(mediumType + " support disabled!");
  // The blank added to both sides makes whole names match: without it "DVD-R" would be found
  // inside "DVD-RW".
  std::string list = getSupportedMedia(cfg) + " ";
  if (list.find(mediumType + " ") != std::string::npos) return;
  throw Exception("No " + mediumType + " writer available!");
}

void sendClientOptions(Channel& channel, const Config& cfg) {
  if (cfg.getActiveBoolean("DVDSupport")) {
    std::string list = getSupportedMedia(cfg);
    if (!list.empty()) channel.sendMessage("HINT", list);
  }
  if (cfg.getActiveBoolean("managedAccounts")) channel.sendMessage("HINT", "managedAccounts");
  if (cfg.getActiveBoolean("saveImageAs")) channel.sendMessage("HINT", "saveImageAs");
  if (cfg.getActiveBoolean("writeProtection")) channel.sendMessage("HINT", "writeProtection");
}

std::string writerStatusText(const WriterStatus& writer, bool showUsers,
                             const std::string& holder, long now) {
  // In the order of the activity constants from kBlanking to kReading, which index this table; a
  // new activity in that range needs its name at the same place.
  static const char* const kNames[] = {"blanking", "creating image", "writing",
                                       "fixating", "verifying",      "reading"};
  // Copied once so that all tests below judge the same value, even if the writer's state changes
  // meanwhile.
  int activity = writer.activity;
  if (activity == kFree) return "free";
  if (activity == kReserved) {
    std::string text = "reserved";
    if (showUsers) text += " by " + holder;
    // With 3725 seconds left the text ends in " 01:02:05"; a reservation that has run out shows
    // 00:00:00 instead of negative parts.
    long left = writer.reservedUntil - now;
    if (left < 0) left = 0;
    return text + strf(" %02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
  }
  std::string percent = strf(" %d%%", writer.percentDone.load());
  if (activity >= kBlanking && activity <= kReading) return kNames[activity - kBlanking] + percent;
  return percent;
}

void reportWriterStatus(Channel& channel, const std::function<std::string(int)>& holderOf,
                        const Config& cfg) {
  const bool showUsers = cfg.getActiveBoolean("showUsers");
  const long current = nowSeconds();
  int count = cfg.writerCount;
  if (count > kMaxWriters) count = kMaxWriters;
  for (int i = 0; i < count; ++i) {
    const WriterStatus& writer = writerStatus(i);
    // holderOf is called only for a reserved writer whose holder may be shown, and may be an empty
    // function.
    std::string holder = showUsers && writer.activity == kReserved && holderOf ? holderOf(i) : "";
    std::string text = writerStatusText(writer, showUsers, holder, current);
    channel.sendNumbered(199, strf("%d ", i + 1) + cfg.writers[static_cast<size_t>(i)].writerType +
                                  " " + text, 10);
  }
}

}  // namespace vd
