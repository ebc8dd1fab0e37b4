/*
 * Waits for descriptors through one poll() call; the single-descriptor waits build a one-entry
 * array for it.
 */
#include "runtime/FdWait.h"

#include <cerrno>

namespace vd {

int pollFds(struct pollfd* fds, std::size_t count, int millis) {
  for (std::size_t i = 0; i < count; ++i) fds[i].revents = 0;
  int r = ::poll(fds, static_cast<nfds_t>(count), millis < 0 ? -1 : millis);
  if (r > 0) {
    for (std::size_t i = 0; i < count; ++i) {
      // poll() counts a descriptor that is not open as an event, so r is positive here; one such
      // entry fails the whole call.
      if (fds[i].revents & POLLNVAL) {
        errno = EBADF;
        return -1;
      }
    }
  }
  return r;
}

static int waitFor(int fd, short events, int millis) {
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  return pollFds(&p, 1, millis);
}

int waitReadable(int fd, int millis) { return waitFor(fd, POLLIN, millis); }

int waitWritable(int fd, int millis) { return waitFor(fd, POLLOUT, millis); }

}  // namespace vd
