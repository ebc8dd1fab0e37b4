// setScheduler PID RR PRIORITY: gives a child of the caller round-robin
// real-time scheduling. Installed set-user-id root, so the arguments and
// the parentage of PID are checked before anything is changed.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vd::setscheduler {

struct Request {
  pid_t pid = 0;
  int priority = 0;
};

// Exactly three arguments: a decimal pid above 0, the word "RR" and a
// decimal priority within the SCHED_RR range. No signs, blanks or trailing
// text. Returns an error text or "".
std::string parseArgs(const std::vector<std::string>& args, Request& out);

// The parent pid of `pid` from PROC/PID/stat, or -1 when unreadable.
pid_t parentOf(pid_t pid, const std::string& proc = "/proc");

// Checks that `req.pid` is a child of `caller` and sets SCHED_RR.
// Returns "" on success, else the reason.
std::string apply(const Request& req, pid_t caller);

// The program. `configRoot` is the built-in path of the daemon's root
// configuration file: only its user (and root) is served.
int setSchedulerMain(int argc, char** argv, const char* configRoot);

}  // namespace vd::setscheduler
