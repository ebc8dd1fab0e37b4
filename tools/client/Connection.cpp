/*
 * Opens a TCP connection to the station and moves bytes over it under time limits. The constructor
 * connects and sends the opening line; after that, output goes through sendData and input through
 * readLine or readRaw. Both readers draw on the one buffer in_, which fill tops up from the
 * socket, so bytes that arrive behind a line stay there for the next read. Failures leave as
 * ClientError, and the helpers at the end filter and sort reply lines.
 */
#include "Connection.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vdc {

Connection::Connection(const std::string& host, int port, int timeoutSeconds)
    : timeoutMs_(timeoutSeconds * 1000) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // Both IPv4 and IPv6 addresses are asked for; the loop below tries them in the order given and
  // keeps the first that connects.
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
      // Commands are small and answered one by one: none may wait for the
      // acknowledgement of the one before.
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
      // errno is read before close, which may overwrite it; the last failed connect gives the
      // reason.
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
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT makes a full socket buffer return at once, so that the waiting happens
    // in poll with its time limit.
    const ssize_t k = ::send(fd_, data + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, timeoutMs_);
      if (r > 0) continue;
      if (r < 0 && errno == EINTR)
        throw ClientError{kExitInterrupted, "cancelled while the station took no data"};
      throw ClientError{kExitLost, "the station took no data for " + std::to_string(timeoutMs_ / 1000) + " s"};
    }
    throw ClientError{kExitLost, "the connection to the station was lost"};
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
  // 0 means the station closed its side, which counts as a loss just like an error.
  if (n <= 0) throw ClientError{kExitLost, "the connection to the station was lost"};
  in_.feed(buf, static_cast<size_t>(n));
  return true;
}

bool Connection::readLine(std::string* line, int timeoutMs) {
  for (;;) {
    if (in_.next(line)) {
      *line = printable(*line);
      return true;
    }
    // next found no complete line, so what is buffered is one unfinished line; without this limit
    // it could go on growing.
    if (in_.buffered() > kMaxReplyLine)
      throw ClientError{kExitLost, "the station sent a line longer than " + std::to_string(kMaxReplyLine / 1024) +
                                       " KiB"};
    if (!fill(timeoutMs)) return false;
  }
}

void Connection::readRaw(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    // Bytes that came in together with the reply line are already in in_ and must be taken before
    // waiting on the socket.
    done += in_.takeRaw(out + done, n - done);
    if (done >= n) break;
    struct pollfd p = {fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs_);
    if (r < 0 && errno == EINTR) throw ClientError{kExitInterrupted, "cancelled while the image came in"};
    if (r <= 0) throw ClientError{kExitLost, "the station sent nothing for " + std::to_string(timeoutMs_ / 1000) + " s"};
    fill(0);
  }
}

std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += ' ';
      ++i;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      out += '?';
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length, the code it stands for, and whether it
    // is well formed (shortest form, no surrogates, at most U+10FFFF).
    size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? (c <= 0xEF ? 3 : 0) : c >= 0xC2 ? 2 : 0;
    // The lead byte's payload bits start the code and each continuation byte adds six: E2 82 AC
    // gives 2, then 0x82, then 0x20AC.
    unsigned long code = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      ok = (d & 0xC0) == 0x80;
      code = code << 6 | (d & 0x3F);
    }
    if (ok) {
      // E0 80 AF decodes to 0x2F, below 0x800, and is refused as too long a form; F4 90 80 80
      // gives 0x110000, beyond the last code.
      ok = !(len == 3 && code < 0x800) && !(len == 4 && (code < 0x10000 || code > 0x10FFFF)) &&
           !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (ok && code <= 0x9F) {  // a C1 control, written in UTF-8
      out += '?';
      i += len;
      continue;
    }
    // Just the one byte is replaced, so the text after it survives: C3 41 becomes "?A".
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

bool isFinal(const std::string& line) {
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "OK" || line == "ERR";
}
bool isOK(const std::string& line) { return line.rfind("OK", 0) == 0; }
std::string finalText(const std::string& line) {
  const size_t sp = line.find(' ');
  return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

}  // namespace vdc
