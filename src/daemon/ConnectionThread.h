// The connection thread: waits up to 10 seconds for the peer's first
// byte. A peer that speaks first (a browser) goes to the HTTP server; a
// silent one (the client program) gets a protocol handler.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/Socket.h"
#include "runtime/Thread.h"

namespace vd {

class Config;

class ConnectionThread : public Thread {
 public:
  // The pages and the protocol handler work on `config`, which outlives
  // the thread.
  ConnectionThread(Config& config, std::unique_ptr<Socket> socket, int waitMillis = 10000);
  ~ConnectionThread() override;
  void run() override;

 private:
  Config& config_;
  std::unique_ptr<Socket> socket_;
  int waitMillis_;
};

// A protocol session on a connection the web side handed over after its
// ZKTP line: `pending` holds the bytes it had read past that line. The
// descriptor stays the caller's.
void runProtocolSession(Config& config, int fd, const std::string& peerName,
                        const std::string& pending);

// Browser connections served at once; more get "503 Service Unavailable".
// 0 (the default): a quarter of the descriptor limit, at most 256.
void setHttpConnectionLimit(int limit);
// Browser connections served at once for one client address (<= 0: no
// limit of its own); more get 503 as well, so that one address cannot take
// the places of all others.
void setHttpPlacesPerAddress(int places);
// Seconds from a browser's first byte until its whole request (head and
// body; of an upload only the head) must have arrived; a head that is late
// gets "408 Request Timeout". A connection opening
// with ZKTP is a client program and takes no browser place.
void setHttpRequestTimeout(int seconds);

// The places of browser connections, in total and per client address.
// Thread-safe.
class HttpPlaces {
 public:
  // Takes a place for `address` unless `total` (> 0) places are held or
  // the address holds `perAddress` (> 0) already.
  bool take(const std::string& address, int total, int perAddress);
  void give(const std::string& address);
  int held() const;
  int heldBy(const std::string& address) const;

 private:
  mutable std::mutex mutex_;
  int held_ = 0;
  std::map<std::string, int> byAddress_;
};

}  // namespace vd
