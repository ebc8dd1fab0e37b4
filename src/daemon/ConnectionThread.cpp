#include "daemon/ConnectionThread.h"

#include <sys/socket.h>
#include <sys/time.h>

#include "protocol/ServerPro.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "web/HTTPServer.h"

namespace vd {

namespace {
// A browser that starts a request and then stops sending must not hold its
// thread and descriptor for ever; a protocol client may be silent for long.
void setReceiveTimeout(int fd, int seconds) {
  struct timeval tv = {seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
}  // namespace

VIDivovad::VIDivovad(std::unique_ptr<Socket> socket, int waitMillis)
    : socket_(std::move(socket)), waitMillis_(waitMillis) {}

VIDivovad::~VIDivovad() = default;  // the socket's lingering close

void runProtocolSession(int fd, const std::string& /*peerName*/, const std::string& pending) {
  setReceiveTimeout(fd, 0);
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
      setReceiveTimeout(socket_->getFd(), 60);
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
