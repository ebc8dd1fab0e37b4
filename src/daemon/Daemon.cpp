#include "daemon/Daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/Config.h"
#include "config/Reload.h"
#include "daemon/AccountTools.h"
#include "daemon/ConnectionThread.h"
#include "daemon/Options.h"
#include "daemon/Services.h"
#include "daemon/Socket.h"
#include "runtime/Version.h"
#include "runtime/Exception.h"
#include "runtime/Files.h"
#include "runtime/Log.h"
#include "runtime/Thread.h"

namespace vd {

namespace {

pthread_t mainThreadHandle;
Thread* mainThread = nullptr;
int signalPipe[2] = {-1, -1};

// What a handler asks the watcher to do.
enum : char {
  kFatalAbrt = 'A', kFatalBus = 'B', kFatalSegv = 'S', kHup = 'H', kPipe = 'P',
  kTermMain = 'T', kTermOther = 't'
};

// The daemon's own process ID, recorded before the handlers are installed.
// A handler that finds itself in another process (a child between fork and
// exec, before it reset its handlers) must not speak for the daemon: the
// signal pipe it would write to is the daemon's.
volatile pid_t daemonPid = 0;

// In a process other than the daemon: the signal gets its default action
// there and then. True when the handler must return at once.
bool notTheDaemon(int sig) {
  if (::getpid() == daemonPid) return false;
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  return true;
}

void notify(char what) {
  int saved = errno;
  ssize_t n = ::write(signalPipe[1], &what, 1);
  (void)n;
  errno = saved;
}

// A fault: the faulting thread must not go on. The watcher logs the line
// and ends the process; should it not manage within two seconds (the log
// is held by the faulting thread), the handler ends it itself.
void fatal(char what) {
  notify(what);
  struct timespec ts = {2, 0};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  ::_exit(0);
}

void sigAbrtHandler(int sig) {
  if (!notTheDaemon(sig)) fatal(kFatalAbrt);
}
void sigBusHandler(int sig) {
  if (!notTheDaemon(sig)) fatal(kFatalBus);
}
void sigSegvHandler(int sig) {
  if (!notTheDaemon(sig)) fatal(kFatalSegv);
}
void sigHupHandler(int sig) {
  if (!notTheDaemon(sig)) notify(kHup);
}
void sigPipeHandler(int sig) {
  if (!notTheDaemon(sig)) notify(kPipe);
}
void sigTermHandler(int sig) {
  if (notTheDaemon(sig)) return;
  if (pthread_equal(pthread_self(), mainThreadHandle)) {
    notify(kTermMain);
  } else {
    notify(kTermOther);
    // Ends at once: wait here until the watcher has logged and exited.
    struct timespec ts = {2, 0};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
}

void watchSignals() {
  // The watcher never takes these itself: it must stay free to handle them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGABRT, SIGBUS, SIGHUP, SIGPIPE, SIGSEGV, SIGTERM}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    char what;
    ssize_t n = ::read(signalPipe[0], &what, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    switch (what) {
      case kFatalAbrt: VD_LOG(1, "sigAbrtHandler: preparing for termination"); break;
      case kFatalBus: VD_LOG(1, "sigBusHandler: preparing for termination"); break;
      case kFatalSegv: VD_LOG(1, "sigSegvHandler: preparing for termination"); break;
      case kHup:
        VD_LOG(1, "sigHupHandler: reopening the log file");
        log.reopen();
        continue;
      case kPipe: VD_LOG(5, "sigPipeHandler: broken pipe"); continue;
      case kTermMain: VD_LOG(1, "sigTermHandler: preparing for termination"); break;
      case kTermOther: VD_LOG(1, "sigTermHandler: not main thread"); break;
      default: continue;
    }
    std::fflush(nullptr);
    ::_exit(0);
  }
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handler;
  ::sigaction(sig, &sa, nullptr);
}

std::string programPath(int argc, char** argv) { return argc > 0 && argv[0] ? argv[0] : "VIDivovad"; }

void writePidFile() {
  const char* env = std::getenv("pidFile");
  const std::string path = env ? env : "/var/run/VIDivovad.pid";
  StdioFile f(path, "w");
  if (!f) return;
  std::fprintf(f.get(), "%d\n", static_cast<int>(::getpid()));
}

void switchUser() {
  const gid_t gid = static_cast<gid_t>(config.gid);
  const uid_t uid = static_cast<uid_t>(config.uid);
  // Root's supplementary groups are given up with root itself.
  const bool wasRoot = ::geteuid() == 0;
  if (wasRoot) {
    if (::setgroups(1, &gid) != 0) VD_LOGF(1, "setgroups(%d) failed", config.gid);
  }
  bool failed = ::setgid(gid) != 0;
  failed = ::setuid(uid) != 0 || failed;
  // A daemon that meant to give up root and could not must not go on
  // serving as root.
  if (failed && wasRoot && uid != 0) {
    std::fprintf(stderr, "VIDivovad: cannot change to user %d and group %d\n", config.uid, config.gid);
    std::fflush(stderr);
    ::_exit(1);
  }
  ::umask(077);
  ::unsetenv("HOME");
}

std::string startLine() {
  time_t now = ::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
  return std::string("*** ") + kProgramName + kProgramSuffix + " " + kVersion + ", " + when;
}

[[noreturn]] void acceptLoop(ListenSocket& listener) {
  int counter = 1;
  for (;;) {
    VD_LOG(5, "waiting for request...");
    std::unique_ptr<Socket> socket = listener.accept();
    VD_LOGF(4, "Connection %d accepted", counter);
    auto* thread = new ConnectionThread(config, std::move(socket));
    int err = Thread::start(thread);
    if (err != 0) VD_LOGF(1, "cannot start a connection thread: error %d", err);
    counter = counter == 2147483647 ? 1 : counter + 1;
  }
}

int daemonMain(int argc, char** argv) {
  const std::string program = programPath(argc, argv);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  DaemonOptions options = parseDaemonOptions(args);
  if (!options.valid) {
    std::fputs(usageText(program).c_str(), stdout);
    std::fflush(stdout);
    return 0;
  }
  config.load(options.configOverride);

  if (!options.foreground) {
    pid_t pid = ::fork();
    if (pid < 0) throw Exception("fork() failed");
    if (pid > 0) std::exit(0);
    Thread::forkHook(static_cast<int>(::getpid()));
  }
  writePidFile();

  const std::string logDir = config.getActiveValue("logDir");
  chownLogFiles(config);

  const int port = config.getActiveInt("portNo") & 0xFFFF;
  ListenSocket listener(port);

  switchUser();

  log.setLogDir(logDir);
  log.start(options.toStdout);
  VD_LOG(1, startLine());
  VD_LOGF(1, "uid = %d, euid = %d, gid = %d, egid = %d", static_cast<int>(::getuid()),
             static_cast<int>(::geteuid()), static_cast<int>(::getgid()),
             static_cast<int>(::getegid()));

  startServices();

  mainThread = Thread::current();
  mainThreadHandle = pthread_self();
  installSignalHandlers();

  acceptLoop(listener);
}

}  // namespace

void installSignalHandlers() {
  daemonPid = ::getpid();
  if (signalPipe[0] < 0) {
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) throw Exception("pipe() failed");
    std::thread(watchSignals).detach();
  }
  install(SIGABRT, sigAbrtHandler);
  install(SIGBUS, sigBusHandler);
  install(SIGHUP, sigHupHandler);
  install(SIGPIPE, sigPipeHandler);
  install(SIGSEGV, sigSegvHandler);
  install(SIGTERM, sigTermHandler);
}

int programMain(int argc, char** argv) {
  const std::string program = programPath(argc, argv);
  AccountTool tool = accountToolFor(program);
  if (tool != AccountTool::None)
    return runAccountTool(tool, argc, argv, stdin, stdout,
                          accountsFileForTools(getenv("VIDivovadConfig")));
  return daemonMain(argc, argv);
}

}  // namespace vd
