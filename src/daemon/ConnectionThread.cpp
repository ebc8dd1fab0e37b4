#include "daemon/ConnectionThread.h"

#include <algorithm>
#include <atomic>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "protocol/ServerPro.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "web/HTTPResponse.h"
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

ConnectionThread::ConnectionThread(Config& config, std::unique_ptr<Socket> socket, int waitMillis)
    : config_(config), socket_(std::move(socket)), waitMillis_(waitMillis) {}

ConnectionThread::~ConnectionThread() = default;  // the socket's lingering close

void runProtocolSession(Config& config, int fd, const std::string& peerName,
                        const std::string& pending) {
  setReceiveTimeout(fd, 0);
  Connection c;
  c.fd = fd;
  c.pending = pending;
  c.peerName = peerName;
  c.ownsFd = false;
  ServerPro handler(c, config);
  handler.run();  // the web side logs "~ServerPro()" after the hand-over
}

namespace {
std::atomic<int> httpConnections{0};
std::atomic<int> httpConnectionLimit{0};

// Browser connections served at once stay well below the descriptor limit,
// so that slow browsers cannot take the descriptors the protocol handlers,
// their tools and the page files need.
int limitForHttp() {
  int limit = httpConnectionLimit.load();
  if (limit > 0) return limit;
  struct rlimit fds {};
  long max = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &fds) == 0 && fds.rlim_cur != RLIM_INFINITY)
    max = static_cast<long>(fds.rlim_cur);
  return static_cast<int>(std::max(4L, std::min(256L, max / 4)));
}

// One place of the HTTP limit, held while a browser connection is served.
// A connection handed over to the protocol handler gives it back at once:
// the handler's own limit (maxOpenConnections) counts it from then on.
class HttpPlace {
 public:
  HttpPlace() : granted_(httpConnections.fetch_add(1) < limitForHttp()) {}
  ~HttpPlace() { release(); }
  HttpPlace(const HttpPlace&) = delete;
  HttpPlace& operator=(const HttpPlace&) = delete;
  bool granted() const { return granted_; }
  void release() {
    if (held_) httpConnections.fetch_sub(1);
    held_ = false;
  }

 private:
  bool granted_;
  bool held_ = true;
};
}  // namespace

void setHttpConnectionLimit(int limit) { httpConnectionLimit.store(limit); }

void ConnectionThread::run() {
  try {
    if (socket_->getInputStream().available(waitMillis_)) {
      setReceiveTimeout(socket_->getFd(), 60);
      HttpPlace place;
      if (!place.granted()) {
        VD_LOG(3, "too many browser connections: 503");
        FdSink out(socket_->getFd(), 10);
        serviceUnavailableResponse()->send(out);
      } else {
        InputStreamSource in(socket_->getInputStream());
        runHTTPServer(config_, in, socket_->getFd(), socket_->getPeerName(),
                      [this, &place](int fd, const std::string& peer, const std::string& pending) {
                        place.release();
                        runProtocolSession(config_, fd, peer, pending);
                      });
      }
    } else {
      Connection c;
      c.fd = socket_->detach();  // the handler closes it
      c.ownsFd = true;
      ServerPro handler(c, config_);
      handler.run();
      VD_LOG(5, "~ServerPro()");
    }
  } catch (const Exception& e) {
    VD_LOG(1, "Exception: " + e.message());
  } catch (const char* text) {
    VD_LOG(1, std::string("Catched: ") + text);
  } catch (const std::exception& e) {
    VD_LOG(1, std::string("Exception: ") + e.what());
  }
  VD_TRACE("threads", "terminated");
}

}  // namespace vd
