/*
 * Resolves the host, keeps the first address that accepts a TCP connection and opens with the ZKTP
 * line; one descriptor then serves both directions. Received bytes go through fill() into the
 * splitter in_, from which readLine() takes lines and readRaw() takes bytes, so a reply line and
 * the raw data behind it may arrive in one piece. Failures leave as ClientError.
 */
#include "Connection.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vdc {

Connection::Connection(const std::string& host, int port) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0)
    throw ClientError{kExitNoConnection, "cannot find the station " + host + ": " + gai_strerror(rc)};
  std::string why = "no address";
  for (struct addrinfo* a = list; a && fd_ < 0; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
    } else {
      // Taken before close(), which may change errno; the last address whose connect failed gives
      // the reason shown below.
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  if (fd_ < 0)
    throw ClientError{kExitNoConnection, "cannot connect to the station " + host + ":" + service +
                                             ": " + why + " (is the daemon running?)"};
  send("ZKTP\n");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::sendData(const char* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
    // an error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t k = ::send(fd_, data + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw ClientError{kExitLost, "the connection to the station was lost"};
    done += static_cast<size_t>(k);
  }
}

void Connection::send(const std::string& line) { sendData(line.data(), line.size()); }

bool Connection::fill(int timeoutMs) {
  struct pollfd p = {fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, timeoutMs);
  if (r <= 0) return false;  // time-out or a signal
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
  if (n <= 0) throw ClientError{kExitLost, "the connection to the station was lost"};
  in_.feed(buf, static_cast<size_t>(n));
  return true;
}

// The time-out holds for each wait, not for the whole call: bytes that do not complete a line
// start a new wait.
bool Connection::readLine(std::string* line, int timeoutMs) {
  for (;;) {
    if (in_.next(line)) return true;
    if (!fill(timeoutMs)) return false;
  }
}

void Connection::readRaw(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // Bytes that came in together with earlier lines already sit in in_ and have to go out first.
    done += in_.takeRaw(out + done, n - done);
    if (done < n) fill(-1);
  }
}

bool isFinal(const std::string& line) {
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "OK" || line == "ERR";
}
bool isOK(const std::string& line) { return line.rfind("OK", 0) == 0; }
std::string finalText(const std::string& line) {
  // "ERR no disc" gives "no disc"; a bare "OK" gives an empty text.
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

}  // namespace vdc
