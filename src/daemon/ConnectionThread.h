// The connection thread: waits up to 10 seconds for the peer's first
// byte. A peer that speaks first (a browser) goes to the HTTP server; a
// silent one (the client program) gets a protocol handler.
#pragma once

#include <memory>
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

}  // namespace vd
