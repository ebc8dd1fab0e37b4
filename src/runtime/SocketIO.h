// Writing to a connection: the one socket write path behind the protocol
// handler's lines and image sectors, the web side's responses and
// PrintWriter. A peer that stops reading can hold a writer for at most the
// time limit per chance to write; a peer that has gone away never raises
// SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <cstddef>
#include <string_view>

namespace vd {

enum class WriteOutcome {
  done,     // every byte was written
  timeout,  // the peer accepted nothing for the time limit
  failed,   // a write error (peer gone): the rest is dropped
  closed,   // a write of 0 bytes: the rest is dropped
};

// Writes data[0..length) to fd (a socket, or any descriptor: then plain
// writes of what fits without blocking; SIGPIPE is kept off for sockets
// only). Waits up to `timeoutMillis` (< 0: without limit) for the
// descriptor to become writable before each write; writes never block, so
// the limit also holds for large blocks. Interrupted waits and writes are
// repeated. A failed wait writes the trace line "select: errno = N <text>",
// a failed write "write: errno = N <text>", both under `traceTag`.
WriteOutcome writeAll(int fd, const char* data, std::size_t length, int timeoutMillis,
                      const char* traceTag);
inline WriteOutcome writeAll(int fd, std::string_view data, int timeoutMillis, const char* traceTag) {
  return writeAll(fd, data.data(), data.size(), timeoutMillis, traceTag);
}

// Turns off the delay of small segments (Nagle) on a TCP socket, so that a
// reply's last piece never waits for the peer's delayed acknowledgement of
// the piece before. False (errno set) on other descriptors; callers that
// serve any kind of socket ignore that.
bool setNoDelay(int fd);

}  // namespace vd
