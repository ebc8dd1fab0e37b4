// The answers a client may send while a job waits (setAccept..., setBurn-
// Offline, W<n> forwarding), read by a protocol handler whose connection
// delivers the input and then ends: every line passes filterCancel until
// it reports the end of the wait.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "FuzzSupport.h"
#include "protocol/Server.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"

using namespace vd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ::close(fds[1]);  // the client has sent everything it will send
  Connection connection;
  connection.fd = fds[0];
  connection.pending = fuzz::text(data, size);
  {
    Server server(connection, config);  // closes fds[0]
    // An accepted answer consumes its line and the wait goes on; anything
    // else, a bad W<n> or the end of the input ends it. Every read takes at
    // least one byte, so the wait ends within size + 1 calls.
    bool ended = false;
    for (size_t calls = 0; !ended && calls <= size + 1; ++calls) {
      try {
        ended = server.filterCancel(true);
      } catch (const Exception&) {
        ended = true;
      }
    }
    VD_FUZZ_CHECK(ended);
  }
  for (int i = 0; i < kMaxWriters; ++i) writerStatus(i).takeForwardedCommand();
  return 0;
}
