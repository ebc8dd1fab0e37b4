/*
 * Turns a command line into one guarded change of scheduling. setSchedulerMain passes the words
 * through parseArgs, then asks checkCaller about the real user, and lets apply make the change
 * last, with the invoking process as the required parent. Each stage hands back an error text, and
 * an empty one lets the next stage run. Bad arguments end with status 2, refusals and failed
 * system calls with 1.
 */
#include "SetScheduler.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "DaemonUser.h"

namespace vd::setscheduler {

namespace {

// The ten-digit limit keeps v far inside a 64-bit long before the comparison with max: 2147483648
// has ten digits, is computed in full and then refused as a pid. value is written only on success.
bool parseDecimal(const std::string& text, long max, long& value) {
  if (text.empty() || text.size() > 10) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  value = v;
  return true;
}

}  // namespace

std::string parseArgs(const std::vector<std::string>& args, Request& out) {
  if (args.size() != 3) return "expected PID RR PRIORITY";
  long pid, prio;
  if (!parseDecimal(args[0], 0x7fffffffL, pid) || pid < 1) return "invalid pid";
  if (args[1] != "RR") return "only RR scheduling is supported";
  long lo = sched_get_priority_min(SCHED_RR), hi = sched_get_priority_max(SCHED_RR);
  if (!parseDecimal(args[2], hi, prio) || prio < lo) return "invalid priority";
  // Filled only after every check has passed, so a refused request leaves out untouched.
  out.pid = static_cast<pid_t>(pid);
  out.priority = static_cast<int>(prio);
  return "";
}

pid_t parentOf(pid_t pid, const std::string& proc) {
  std::string path = proc + "/" + std::to_string(pid) + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  // "pid (comm) state ppid ...": comm may hold blanks and ')', so the
  // fields start after the last ')'.
  char* close = strrchr(buf, ')');
  if (!close) return -1;
  char state;
  int ppid;
  if (sscanf(close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

std::string apply(const Request& req, pid_t caller) {
  // A process whose parent has ended is usually adopted by pid 1, so such a parent proves nothing.
  // The test also keeps the -1 of a failed parentOf from matching the caller.
  if (caller <= 1) return "no caller";
  // Hold the process by a pidfd so a reused pid is noticed afterwards.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, req.pid, 0));
  // ENOSYS means a kernel without pidfds; the work then goes on without the final existence check.
  if (pidfd < 0 && errno != ENOSYS) return "no process " + std::to_string(req.pid);
  std::string error;
  if (parentOf(req.pid) != caller) {
    error = "process " + std::to_string(req.pid) + " is not a child of the caller";
  } else {
    sched_param param{};
    param.sched_priority = req.priority;
    if (sched_setscheduler(req.pid, SCHED_RR, &param) != 0)
      error = std::string("sched_setscheduler: ") + strerror(errno);
    else if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0)
      error = "process " + std::to_string(req.pid) + " has ended";
  }
  if (pidfd >= 0) ::close(pidfd);
  return error;
}

int setSchedulerMain(int argc, char** argv, const char* configRoot) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Request req;
  std::string error = parseArgs(args, req);
  if (!error.empty()) {
    fprintf(stderr, "setScheduler: %s\nusage: setScheduler PID RR PRIORITY\n", error.c_str());
    return 2;
  }
  // Only the daemon's own user (and root), and only for its own children.
  error = helper::checkCaller(getuid(), helper::configRootPath(configRoot));
  if (error.empty()) error = apply(req, getppid());
  if (!error.empty()) {
    fprintf(stderr, "setScheduler: refused: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vd::setscheduler
