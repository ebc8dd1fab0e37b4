// The executable's entry: account tool or daemon by program name; the
// daemon's start-up, signal handling and accept loop.
#pragma once

namespace vd {

int programMain(int argc, char** argv);

// Installs the six signal handlers. The work of SIGHUP, SIGPIPE and
// SIGTERM (log lines, reopening the log, exit) is done by a watcher thread
// that the handlers wake through a pipe, so no handler ever waits for the
// log's lock.
void installSignalHandlers();

}  // namespace vd
