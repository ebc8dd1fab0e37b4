// One accepted connection: the descriptor, the peer's address and the
// buffered input over it. The destructor shuts the sending side down,
// drains what the peer still sends (up to 10 s of silence) and closes the
// descriptor, so an HTTP peer receives the whole response first. A
// descriptor handed to a protocol handler, which closes it itself, is
// released with detach() and then never touched again.
#pragma once

#include <memory>
#include <string>

#include "daemon/InputStream.h"

namespace vd {

class Socket {
 public:
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  InputStream& getInputStream() { return *input_; }
  int getFd() const { return fd_; }
  // The numeric peer address; the stored name ("unknown" at first) when
  // the system cannot tell.
  std::string getPeerName();
  // Hands the descriptor over: the socket will not shut it down, drain it
  // or close it. Returns it.
  int detach();

 private:
  std::string peerName_ = "unknown";
  int fd_;
  std::unique_ptr<InputStream> input_;
};

// The listening TCP socket on all local IPv4 addresses.
class ListenSocket {
 public:
  // Creates, binds (600 attempts one second apart) and listens.
  // `retryDelayMillis` exists for tests.
  explicit ListenSocket(int port, int attempts = 600, int retryDelayMillis = 1000);
  ~ListenSocket();
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;

  // Throws "accept() failed on port " + port.
  std::unique_ptr<Socket> accept();
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int port_;
  int fd_ = -1;
};

}  // namespace vd
