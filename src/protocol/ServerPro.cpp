#include "protocol/ServerPro.h"

#include "protocol/ShareChannel.h"

#include <exception>

#include "burn/BurnContext.h"
#include "burn/Inspection.h"
#include "burn/MediumIdentity.h"
#include "runtime/Log.h"
#include "status/WriterStatus.h"

namespace vd {

void ServerPro::clientOptions() {
  Server::clientOptions();
  sendClientOptions(*this);
}

// The vd:: prefix is needed: without it the name finds this member, which would call itself
// forever.
void ServerPro::checkMediumSupport(const std::string& medium) { vd::checkMediumSupport(medium); }

void ServerPro::writerStatusReport(int heldWriter) {
  ReplyBatch batch(*this);  // one line per writer, in one write
  ShareChannel share(*this, heldWriter);
  reportWriterStatus(share, [](int i) { return Server::holderText(i); });
}

void ServerPro::loadWriter(int index) {
  // Only a writer this handler's job holds takes the disc again.
  WriterStatus* w = findByIndex(index);
  if (!w || w->holder.load() != this || w->activity.load() == kFree) return;
  try {
    vd::loadDrive(vd::config, index);
  } catch (const std::exception& e) {
    VD_LOG(5, std::string("loadWriter: ") + e.what());
  }
}

}  // namespace vd
