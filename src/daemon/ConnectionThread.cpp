#include "daemon/ConnectionThread.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "protocol/ServerPro.h"
#include "runtime/Exception.h"
#include "runtime/FdWait.h"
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
std::atomic<int> httpConnectionLimit{0};
std::atomic<int> httpPlacesPerAddress{32};
std::atomic<int> httpRequestMillis{30 * 1000};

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

HttpPlaces& httpPlaces() {
  static auto* places = new HttpPlaces;  // detached threads may outlive main
  return *places;
}

// One place of the HTTP limits, held while a browser connection is served.
// A connection handed over to the protocol handler gives it back at once:
// the handler's own limit (maxOpenConnections) counts it from then on.
class HttpPlace {
 public:
  explicit HttpPlace(const std::string& address)
      : address_(address),
        granted_(httpPlaces().take(address, limitForHttp(), httpPlacesPerAddress.load())) {}
  ~HttpPlace() { release(); }
  HttpPlace(const HttpPlace&) = delete;
  HttpPlace& operator=(const HttpPlace&) = delete;
  bool granted() const { return granted_; }
  void release() {
    if (granted_) httpPlaces().give(address_);
    granted_ = false;
  }

 private:
  std::string address_;
  bool granted_;
};

// The connection's input while the request arrives: it must be there by
// the deadline, however slowly its bytes come (until the deadline is
// lifted for an upload's body).
class DeadlineSource : public ByteSource {
 public:
  DeadlineSource(InputStream& in, std::chrono::steady_clock::time_point deadline)
      : in_(in), deadline_(deadline) {}
  int read() override {
    if (lifted_) return in_.readUnsigned();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !in_.available(static_cast<int>(std::min<long long>(left, INT_MAX)))) {
      timedOut_ = true;
      return -1;
    }
    return in_.readUnsigned();
  }
  void mark(int readLimit) override { in_.mark(readLimit); }
  int reset() override { return in_.reset(); }
  std::string takeBuffered() override { return in_.takeBuffered(); }
  void liftDeadline() override { lifted_ = true; }
  bool timedOut() const override { return timedOut_; }

 private:
  InputStream& in_;
  std::chrono::steady_clock::time_point deadline_;
  bool lifted_ = false;
  bool timedOut_ = false;
};

// Whether the bytes that came first are the protocol's opening word: a
// client program that says ZKTP needs no browser place. Nothing is
// consumed.
bool opensWithZktp(ByteSource& in) {
  static const char word[] = "ZKTP";
  in.mark(8);
  bool match = true;
  size_t i = 0;
  for (; i < 4 && match; ++i) match = in.read() == word[i];
  if (match) {
    int next = in.read();
    match = next == ' ' || next == '\t' || next == '\r' || next == '\n' || next < 0;
  }
  in.reset();
  return match;
}
}  // namespace

bool HttpPlaces::take(const std::string& address, int total, int perAddress) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (total > 0 && held_ >= total) return false;
  int& mine = byAddress_[address];
  if (perAddress > 0 && mine >= perAddress) {
    if (mine == 0) byAddress_.erase(address);
    return false;
  }
  ++mine;
  ++held_;
  return true;
}

void HttpPlaces::give(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byAddress_.find(address);
  if (it == byAddress_.end()) return;
  --held_;
  if (--it->second <= 0) byAddress_.erase(it);
}

int HttpPlaces::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

int HttpPlaces::heldBy(const std::string& address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second;
}

void setHttpConnectionLimit(int limit) { httpConnectionLimit.store(limit); }
void setHttpPlacesPerAddress(int places) { httpPlacesPerAddress.store(places); }
void setHttpRequestTimeout(int seconds) {
  httpRequestMillis.store(seconds > 0 ? secondsAsMillis(seconds) : 30 * 1000);
}

void ConnectionThread::run() {
  try {
    if (socket_->getInputStream().available(waitMillis_)) {
      setReceiveTimeout(socket_->getFd(), 60);
      DeadlineSource in(socket_->getInputStream(),
                        std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(httpRequestMillis.load()));
      const std::string peer = socket_->getPeerName();
      if (opensWithZktp(in)) {
        // A client program: its session is counted by maxOpenConnections.
        runHTTPServer(config_, in, socket_->getFd(), peer,
                      [this](int fd, const std::string& p, const std::string& pending) {
                        runProtocolSession(config_, fd, p, pending);
                      });
      } else if (in.timedOut()) {
        VD_LOG(3, "HTTPServer: no request from " + peer + " within the time limit: 408");
        FdSink out(socket_->getFd(), 10);
        requestTimeoutResponse()->send(out);
      } else {
        HttpPlace place(peer);
        if (!place.granted()) {
          VD_LOG(3, "too many browser connections: 503");
          FdSink out(socket_->getFd(), 10);
          serviceUnavailableResponse()->send(out);
        } else {
          try {
            runHTTPServer(config_, in, socket_->getFd(), peer,
                          [this, &place](int fd, const std::string& p, const std::string& pending) {
                            place.release();
                            runProtocolSession(config_, fd, p, pending);
                          });
          } catch (const Exception&) {
            if (!in.timedOut()) throw;
            // The head broke off at the deadline.
            VD_LOG(3, "HTTPServer: no request from " + peer + " within the time limit: 408");
            FdSink out(socket_->getFd(), 10);
            requestTimeoutResponse()->send(out);
          }
        }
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
