// The daemon's signal handlers act only for the daemon's own process: a
// child forked with the handlers still installed (before its exec) that
// receives a signal dies of it, and the daemon goes on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "daemon/Daemon.h"

namespace vd {
namespace {

constexpr int kDaemonWentOn = 42;

// Runs in a death-test process, which plays the daemon: installs the
// handlers, forks a child that signals itself, and exits kDaemonWentOn when
// the child died of that signal and the "daemon" is still running a moment
// later (its signal watcher would otherwise have ended it with status 0).
[[noreturn]] void forkedChildGetsSignal(int sig) {
  installSignalHandlers();
  pid_t child = ::fork();
  if (child == 0) {
    ::kill(::getpid(), sig);
    // A handler that returned: the child went on as if nothing happened.
    ::_exit(7);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  // Give the watcher time to act on a byte a child wrote into its pipe.
  struct timespec ts = {0, 300 * 1000 * 1000};
  ::nanosleep(&ts, nullptr);
  const bool diedOfIt = WIFSIGNALED(status) && WTERMSIG(status) == sig;
  ::_exit(diedOfIt ? kDaemonWentOn : 3);
}

TEST(DaemonSignalsDeathTest, AChildBeforeExecDiesOfTheSignalAndTheDaemonGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int signals[] = {SIGTERM, SIGHUP, SIGPIPE, SIGSEGV, SIGBUS, SIGABRT};
  for (int sig : signals) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_EXIT(forkedChildGetsSignal(sig), testing::ExitedWithCode(kDaemonWentOn), "");
  }
}

}  // namespace
}  // namespace vd
