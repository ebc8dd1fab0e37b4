/*
 * Takes TCP connections from a listening descriptor and wraps each in an owner that closes it in
 * stages. The listener retries a busy port before it listens; accept then loops over passing
 * failures and throws on the rest. An accepted descriptor ends either in the destructor's
 * shutdown, drain and close, or with the caller of detach, since a negative fd_ marks it as given
 * away.
 */
#include "daemon/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"
#include "runtime/Log.h"

namespace vd {

Socket::Socket(int fd) : fd_(fd), input_(std::make_unique<InputStream>(fd, 4096)) {}

Socket::~Socket() {
  input_.reset();
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  // Closing with unread input can make TCP send a reset, which may cost the peer the end of the
  // response. Input is therefore read and discarded until its end, an error or 10 s without data.
  char buf[4096];
  for (;;) {
    int r = waitReadable(fd_, 10 * 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
  }
  ::close(fd_);
  fd_ = -1;
}

int Socket::detach() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

// A failed lookup keeps the name found by an earlier call.
std::string Socket::getPeerName() {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0) {
    char text[256];
    const void* src = nullptr;
    if (addr.ss_family == AF_INET)
      src = &reinterpret_cast<struct sockaddr_in*>(&addr)->sin_addr;
    else if (addr.ss_family == AF_INET6)
      src = &reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_addr;
    if (src && ::inet_ntop(addr.ss_family, src, text, sizeof text)) peerName_ = text;
  }
  return peerName_;
}

ListenSocket::ListenSocket(int port, int attempts, int retryDelayMillis) : port_(port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw Exception("socket() failed");
  int on = 1;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    VD_LOG(1, "SO_REUSEADDR activated");
  } else {
    int e = errno;
    VD_LOGF(1, "set SO_REUSEADDR: errno = %d <%s>", e, std::strerror(e));
  }
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<unsigned short>(port));
  int failures = 0;
  while (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    // The last failure throws without sleeping: 600 attempts mean 599 pauses, about ten minutes at
    // one second each. The descriptor is closed by hand because a constructor that throws never
    // reaches its destructor.
    if (++failures >= attempts) {
      ::close(fd_);
      fd_ = -1;
      throw Exception("cannot bind socket to port " + std::to_string(port));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(retryDelayMillis));
  }
  if (::listen(fd_, SOMAXCONN) != 0) {
    ::close(fd_);
    fd_ = -1;
    throw Exception("listen() failed");
  }
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Socket> ListenSocket::accept() {
  for (;;) {
    // Close-on-exec keeps programs started by the daemon from inheriting the connection and
    // holding it open.
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<Socket>(fd);
    switch (errno) {
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        continue;  // the peer went away before we took it
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory for a moment: many open connections
        // must not end the daemon. Wait until some of them have closed.
        VD_LOGF(1, "accept() failed on port %d: %s", port_, std::strerror(errno));
        ::usleep(100000);
        continue;
      default:
        throw Exception("accept() failed on port " + std::to_string(port_));
    }
  }
}

}  // namespace vd
