// Writing a whole block to a connection with a time limit: the one helper
// behind the protocol handler's lines and image sectors, the web side's
// responses and PrintWriter. A peer that stops reading can hold a writer
// for at most the time limit per chance to write; a peer that has gone
// away never raises SIGPIPE (MSG_NOSIGNAL).
#pragma once

#include <cstddef>

namespace vd {

enum class WriteOutcome {
  done,     // every byte was written
  timeout,  // the peer accepted nothing for the time limit
  failed,   // a write error (peer gone): the rest is dropped
  closed,   // a write of 0 bytes: the rest is dropped
};

// Writes data[0..length) to fd (a socket, or any descriptor: then plain
// write). Waits up to `timeoutMillis` (< 0: without limit) for the
// descriptor to become writable before each write; writes never block, so
// the limit also holds for large blocks. Interrupted waits and writes are
// repeated. A failed wait writes the trace line "select: errno = N <text>",
// a failed write "write: errno = N <text>", both under `traceTag`.
WriteOutcome writeAllTimed(int fd, const char* data, std::size_t length, int timeoutMillis,
                           const char* traceTag);

}  // namespace vd
