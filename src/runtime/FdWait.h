#pragma once
// Waiting for descriptors with poll(): unlike select() it has no upper
// bound on the descriptor number, so a daemon with a raised descriptor
// limit can wait on any connection it holds.
#include <poll.h>

#include <climits>
#include <cstddef>

namespace vd {

// One poll() call over `fds` (no retry after EINTR: callers decide).
// `millis` < 0 waits without limit. Returns the number of descriptors with
// an event (readable/writable, end of input, error), 0 after the time-out,
// -1 with errno set on failure. A descriptor that is not open fails the
// call with EBADF, as select() does.
int pollFds(struct pollfd* fds, std::size_t count, int millis);

// Whether the entry reported by pollFds is ready: readable or writable as
// asked, or at end of input or in error (a read/write then tells which).
inline bool isReady(const struct pollfd& p) { return p.revents != 0; }

// Waits up to `millis` for `fd` to become readable (data, end of input or
// an error) or writable. Same results as pollFds.
int waitReadable(int fd, int millis);
int waitWritable(int fd, int millis);

// A time limit in seconds as poll() milliseconds, kept within an int.
inline int secondsAsMillis(int seconds) {
  if (seconds > INT_MAX / 1000) return INT_MAX;
  if (seconds < 0) return -1;
  return seconds * 1000;
}

}  // namespace vd
