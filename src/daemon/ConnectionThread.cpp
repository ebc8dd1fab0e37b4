#include "daemon/ConnectionThread.h"

#include "protocol/ServerPro.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "web/HTTPServer.h"

namespace vd {

VIDivovad::VIDivovad(std::unique_ptr<Socket> socket, int waitMillis)
    : socket_(std::move(socket)), waitMillis_(waitMillis) {}

VIDivovad::~VIDivovad() = default;  // the socket's lingering close

void runProtocolSession(int fd, const std::string& /*peerName*/, const std::string& pending) {
  Connection c;
  c.fd = fd;
  c.pending = pending;
  c.ownsFd = false;
  ServerPro handler(c);
  handler.run();  // the web side logs "~ServerPro()" after the hand-over
}

void VIDivovad::run() {
  try {
    if (socket_->getInputStream().available(waitMillis_)) {
      InputStreamSource in(socket_->getInputStream());
      runHTTPServer(in, socket_->getFd(), socket_->getPeerName(), runProtocolSession);
    } else {
      Connection c;
      c.fd = socket_->detach();  // the handler closes it
      c.ownsFd = true;
      ServerPro handler(c);
      handler.run();
      log.print(5, "~ServerPro()");
    }
  } catch (const Exception& e) {
    log.print(1, "Exception: " + e.message());
  } catch (const char* text) {
    log.print(1, std::string("Catched: ") + text);
  } catch (const std::exception& e) {
    log.print(1, std::string("Exception: ") + e.what());
  }
  log.trace("threads", "terminated");
}

}  // namespace vd
