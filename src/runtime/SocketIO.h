// Writing to a connection: the one socket write path behind the protocol
// handler's lines and image sectors, the web side's responses and
// PrintWriter. A peer that stops reading can hold a writer for at most the
// time limit of the whole block; a peer that has gone away never raises
// SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <cstddef>
#include <string_view>

namespace vd {

enum class WriteOutcome {
  done,     // every byte was written
  timeout,  // the block was not written within the time limit
  failed,   // a write error (peer gone): the rest is dropped
  closed,   // a write of 0 bytes: the rest is dropped
};

// Writes data[0..length) to fd (a socket, or any descriptor: then plain
// writes of what fits without blocking; SIGPIPE is kept off for sockets
// only). The whole block must be written within `timeoutMillis` (< 0:
// without limit): a peer that takes a few bytes now and then gets no new
// wait for each of them. Writes never block, so the limit also holds for
// large blocks. Interrupted waits and writes are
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
