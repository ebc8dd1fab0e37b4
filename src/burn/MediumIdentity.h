// Medium identity: whether the medium in the writer may be used for the
// job (its type and, with write protection, its owner's user ID written in
// the preparer field), which DVD types the writers support, the feature
// hints for the client and the writer-status report.
#pragma once

#include <functional>
#include <string>

#include "burn/BurnContext.h"
#include "config/Config.h"
#include "status/WriterStatus.h"

namespace vd {

// The tool runs isMediumOK needs, so that the decision can be tested with
// a fake medium.
class MediumProbe {
 public:
  virtual ~MediumProbe() = default;
  virtual void mediainfo() = 0;      // run_DVDplusRW_mediainfo
  virtual void readTOC() = 0;        // failures are ignored by the caller
  virtual void readISOHeader() = 0;  // failures pass on
  virtual void eject() = 0;          // failures are ignored by the caller
};

struct MediumSettings {
  bool DVDSupport = true;
  bool writeProtection = true;
};

// The decision on a writer's medium, with the probe's tool runs.
bool judgeMedium(BurnContext& ctx, WriterStatus& writer, const MediumSettings& settings,
                 MediumProbe& probe);

// The user ID of a preparer ID: the text between the first ": " and the
// first ", " (empty unless the ", " starts at least three characters after
// the ": ").
std::string userIdOfPreparer(const std::string& preparer);

// True when the medium may be used; on false the tray was opened and the
// client told why.
bool isMediumOK(BurnContext& ctx);

// The handler's own calls below read cfg; callers that have no Config of
// their own get the daemon's.

// Throws when DVDs of that type cannot be written here.
void checkMediumSupport(const std::string& mediumType, const Config& cfg = config);

// The DVD types the writers can write, in table order, blank-separated.
std::string supportedMediaOf(const WriterEntry* writers, int count);
std::string getSupportedMedia(const Config& cfg = config);

// The feature hints sent after the option announcements of the greeting.
void sendClientOptions(Channel& channel, const Config& cfg = config);

// The status text of one writer for the 199 report. holder: the holder's
// user name, "@" and host.
std::string writerStatusText(const WriterStatus& writer, bool showUsers,
                             const std::string& holder, long now);
// One numbered message 199 per writer. holderOf(i) gives the user@host of
// writer i's holder.
void reportWriterStatus(Channel& channel, const std::function<std::string(int)>& holderOf,
                        const Config& cfg = config);

}  // namespace vd
