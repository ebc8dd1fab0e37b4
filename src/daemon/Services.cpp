#include "daemon/Services.h"

#include <cstdlib>
#include <memory>

#include "api/Api.h"
#include "api/BrowserSession.h"
#include "config/Config.h"
#include "burn/AudioToWAV.h"
#include "burn/DriverUtil.h"
#include "config/Reload.h"
#include "daemon/ConnectionThread.h"
#include "proc/Process.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"
#include "protocol/Services.h"
#include "protocol/WriterQueues.h"
#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"
#include "status/Jobs.h"
#include "store/Store.h"
#include "web/StatusPages.h"
#include "web/WebHooks.h"

namespace vd {

void reloadConfiguration() { reload(config); }

namespace {
// The protocol handlers' time limits: idleTimeout from the registry (at
// every reload); the send time-out of 60 s, which the environment variable
// VIDivovadSendTimeout (seconds) may change, for tests; likewise the limit
// of browser connections (VIDivovadMaxHttpConnections).
void applyConnectionTimeouts() {
  int idle = 900;
  try {
    idle = config.getActiveInt("idleTimeout");
  } catch (const Exception& e) {
    VD_LOG(1, e.message());
  }
  Server::setIdleTimeoutMillis(idle > 0 ? secondsAsMillis(idle) : -1);
  int send = 60;
  if (const char* env = std::getenv("VIDivovadSendTimeout")) {
    int value = std::atoi(env);
    if (value > 0) send = value;
  }
  Server::setSendTimeoutMillis(secondsAsMillis(send));
  // A writing tool silent for this long counts as hung (seconds; for tests).
  if (const char* env = std::getenv("VIDivovadToolSilence")) driver::setSilenceLimit(std::atoi(env));
  int requestSeconds = 30, placesPerAddress = 32;
  try {
    requestSeconds = config.getActiveInt("httpRequestTimeout");
    placesPerAddress = config.getActiveInt("maxHttpConnectionsPerAddress");
  } catch (const Exception& e) {
    VD_LOG(1, e.message());
  }
  int browsersPerAddress = 4, browsersPerUser = 3;
  try {
    browsersPerAddress = config.getActiveInt("maxBrowserSessionsPerAddress");
    browsersPerUser = config.getActiveInt("maxBrowserSessionsPerUser");
  } catch (const Exception& e) {
    VD_LOG(1, e.message());
  }
  api::BrowserSession::setQuotas(browsersPerAddress, browsersPerUser);
  setHttpRequestTimeout(requestSeconds);
  setHttpPlacesPerAddress(placesPerAddress);
  // Browser connections at once (default: from the descriptor limit).
  if (const char* env = std::getenv("VIDivovadMaxHttpConnections")) setHttpConnectionLimit(std::atoi(env));
}
}  // namespace

void rebuildServices() {
  applyConnectionTimeouts();
  if (config.errorLevel() > 99) return;
  auto queues = std::make_shared<WriterQueues>(config);
  VD_LOGF(5, "numOfQueues = %d", queues->numOfQueues());
  services::setWriterQueues(queues);
  VD_LOG(1, "CD-writer used: \"" + config.writers[0].description + "\"");
  try {
    services::setStore(std::make_shared<Store>(config));
  } catch (const Exception& e) {
    VD_LOG(1, e.message());
    services::setStore(nullptr);
  }
  services::setAccounts(std::make_shared<Accounts>(config.accountsFile));
}

void startServices() {
  // Tools read the log directory through the registry.
  Process::setLogDirSource([] { return config.getActiveValue("logDir"); });
  services::setAccounts(nullptr);
  services::setStore(nullptr);
  // Sessions convert audio tracks through the decoders of the burn side.
  installAudioConverters();
  services::setReloadHandler([] {
    reloadConfiguration();
    if (config.errorLevel() > 99) ++jobs().reloadErrors;  // shown by /metrics
    rebuildServices();
  });
  WebHooks& hooks = webHooks();
  hooks.protocolHandler = [](int fd, const std::string& peer, const std::string& pending) {
    runProtocolSession(config, fd, peer, pending);
  };
  // The browser client's endpoints under /api/ (on top of the protocol).
  api::installBrowserApi();
  hooks.requestReload = [] { Server::requestReload(); };
  hooks.handlerCount = [] { return Server::handlerCount(); };
  hooks.connectionTexts = [] { return Server::connectionTexts(); };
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
  startStatusServices(config);
}

}  // namespace vd
