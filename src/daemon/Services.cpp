#include "daemon/Services.h"

#include <memory>

#include "config/Config.h"
#include "burn/AudioToWAV.h"
#include "config/Reload.h"
#include "daemon/ConnectionThread.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"
#include "protocol/Services.h"
#include "protocol/WriterQueues.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "store/Store.h"
#include "web/StatusPages.h"
#include "web/WebHooks.h"

namespace vd {

void reloadConfiguration() { reload(config); }

void rebuildServices() {
  if (config.errorLevel() > 99) return;
  auto queues = std::make_shared<WriterQueues>(config);
  log.printf(5, "numOfQueues = %d", queues->numOfQueues());
  services::setWriterQueues(queues);
  log.print(1, "CD-writer used: \"" + config.writers[0].description + "\"");
  try {
    services::setStore(std::make_shared<Store>(config));
  } catch (const Exception& e) {
    log.print(1, e.message());
    services::setStore(nullptr);
  }
  services::setAccounts(std::make_shared<Accounts>(config.accountsFile));
}

void startServices() {
  services::setAccounts(nullptr);
  services::setStore(nullptr);
  // Sessions convert audio tracks through the decoders of the burn side.
  installAudioConverters();
  services::setReloadHandler([] {
    reloadConfiguration();
    rebuildServices();
  });
  WebHooks& hooks = webHooks();
  hooks.protocolHandler = runProtocolSession;
  hooks.requestReload = [] { Server::requestReload(); };
  hooks.handlerCount = [] { return Server::handlerCount(); };
  hooks.holderText = [](int index) { return Server::holderText(index); };
  hooks.storeFigures = []() -> std::optional<StoreFigures> {
    std::shared_ptr<Store> store = services::store();
    if (!store) return std::nullopt;
    StoreFigures f;
    f.openSessions = store->openSessions();
    f.sessionsTotal = store->sessionsTotal();
    f.sizeInKBytes = store->sizeInKBytes();
    f.maxSizeInKBytes = store->maxSizeInKBytes();
    return f;
  };

  reloadConfiguration();
  rebuildServices();
  startStatusServices();
}

}  // namespace vd
