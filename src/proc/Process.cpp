#include "proc/Process.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Text.h"

namespace vd {

namespace {

// --- helpers for the child between fork and exec: async-signal-safe only ---

void childWrite(int fd, const char* text) {
  if (fd < 0) return;
  size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// Appends the decimal text of a non-negative number at *end.
void childAppendNumber(char* buffer, size_t size, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 23);
  size_t len = std::strlen(buffer);
  while (n > 0 && len + 1 < size) buffer[len++] = digits[--n];
  buffer[len] = '\0';
}

// mkdir -p for a path in a writable buffer, mode 0700.
void childMakeDirs(char* path) {
  for (char* p = path + 1; *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(path, 0700);
    *p = '/';
  }
  ::mkdir(path, 0700);
}

// Gives every signal its default action and unblocks them all. exec keeps
// ignored signals ignored, so a daemon started with SIGINT or SIGQUIT
// ignored (by `nohup` or a shell's `&`) would hand that on to its tools;
// neither the daemon's handlers, nor what it inherited, nor its signal mask
// is the tool's.
void childResetSignals() {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    const bool isDefault = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_DFL;
    if (!isDefault) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Moves fd to a number of at least 3, so that dup2 onto 0..2 cannot clobber
// another source descriptor.
int childLift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return lifted < 0 ? fd : lifted;
}

}  // namespace

namespace {
std::mutex logDirSourceMutex;
std::function<std::string()>& logDirSource() {
  static auto* source = new std::function<std::string()>;
  return *source;
}

std::string currentLogDir() {
  std::function<std::string()> source;
  {
    std::lock_guard<std::mutex> lock(logDirSourceMutex);
    source = logDirSource();
  }
  if (source) return source();
  std::string logFile = log.logPath();
  return endsWith(logFile, "/log") ? logFile.substr(0, logFile.size() - 4) : std::string();
}
}  // namespace

void Process::setLogDirSource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(logDirSourceMutex);
  logDirSource() = std::move(source);
}

Process::Process(std::string programPath) {
  if (programPath.size() > static_cast<size_t>(kMaxArgLength)) programPath.resize(kMaxArgLength);
  args_.push_back(std::move(programPath));
}

Process::~Process() {
  try {
    if (pid_ > 0 && result_ < 0) {
      ::kill(pid_, SIGKILL);
      getResult();
    }
    VD_TRACE("Process", "~Process() %s %d result = %d", program().c_str(), static_cast<int>(pid_),
              result_);
  } catch (...) {
  }
  outputFile_.reset();
  reader_.reset();
  closeFd(stdin_[0]);
  closeFd(stdin_[1]);
  closeFd(stdout_[0]);
  closeFd(stdout_[1]);
  closeFd(stderr_[0]);
  closeFd(stderr_[1]);
}

void Process::closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Process::appendArg(const char* text) {
  std::string arg(text);
  if (arg.size() > static_cast<size_t>(kMaxArgLength)) arg.resize(kMaxArgLength);
  args_.push_back(std::move(arg));
}

void Process::addArg(const char* format, ...) {
  if (argCount() >= kMaxArgs) throw Exception("Process::addArg: to many args");
  char buffer[kMaxArgLength + 1];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  appendArg(buffer);
}

void Process::addArg(const std::string& text) {
  if (argCount() >= kMaxArgs) throw Exception("Process::addArg: to many args");
  appendArg(text.c_str());
}

void addArgs(Process& process, const std::string& text) {
  for (const std::string& piece : splitWords(text)) process.addArg(piece);
}

void Process::logCommand() const {
  if (!log.wants(4)) return;
  VD_LOG(4, "Process: \"" + program() + "\"");
  for (int i = 1; i < argCount(); ++i) {
    std::string line(6, ' ');
    if (i < 10) line += ' ';
    line += std::to_string(i);
    line += ": \"";
    line += args_[static_cast<size_t>(i)];
    line += '"';
    VD_LOG(4, line);
  }
}

void Process::setOutputLog(const std::string& path) {
  outputFile_.reset();
  outputLog_ = OutputLog::serverLog;
  if (path.empty() || log.level() < 10) return;
  try {
    makeParentDirs(path, 0700);
  } catch (const FileError&) {
    // The open below fails and the lines go to the server log.
  }
  outputFile_ = StdioFile(path, "we");
  if (outputFile_) outputLog_ = OutputLog::file;
}

void Process::setStdin(int fd) {
  closeFd(stdin_[0]);
  stdin_[0] = fd;
  ownStdin_ = true;
}

void Process::start(const std::string& dir, bool separateStderr) {
  // A second child would replace the first one's pipes and leave it unreaped.
  if (pid_ > 0) throw Exception("Process::start: already started");
  // All pipe ends are close-on-exec: only the duplicates on 0..2 reach the
  // tool, so tools started by other threads at the same time never inherit
  // (and keep open) the pipes of this one.
  if (!ownStdin_ && ::pipe2(stdin_, O_CLOEXEC) != 0) {
    stdin_[0] = stdin_[1] = -1;
    throw Exception("outPipe failed");
  }
  if (::pipe2(stdout_, O_CLOEXEC) != 0) {
    stdout_[0] = stdout_[1] = -1;
    throw Exception("inPipe failed");
  }
  if (separateStderr && ::pipe2(stderr_, O_CLOEXEC) != 0) {
    stderr_[0] = stderr_[1] = -1;
    throw Exception("errPipe failed");
  }

  const bool recordChild = log.debug().find("Process::start") != std::string::npos;

  // Everything the child needs is prepared here: after fork it only formats
  // into its own buffers and makes system calls.
  // The log directory is read before the fork whether or not the record
  // file is wanted, so a broken setting shows at once.
  std::string logDir = currentLogDir();
  char recordPath[1024] = {0};
  if (recordChild && !logDir.empty())
    std::snprintf(recordPath, sizeof recordPath - 24, "%s/childs", logDir.c_str());
  std::vector<char*> argv;
  argv.reserve(args_.size() + 1);
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* chdirTo = dir.empty() ? nullptr : dir.c_str();
  struct rlimit fdLimit {};
  unsigned int maxFd = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &fdLimit) == 0 && fdLimit.rlim_cur != RLIM_INFINITY)
    maxFd = static_cast<unsigned int>(fdLimit.rlim_cur);

  // No signal may reach the child before it has dropped the daemon's
  // handlers: a handler run there would act for the daemon (its signal
  // pipe is still open until exec). Blocked here, a signal sent to the
  // child early stays pending until the child has reset them.
  sigset_t all, callerMask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &callerMask);
  pid_t pid = ::fork();
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  if (pid < 0) throw Exception("fork failed");

  if (pid == 0) {
    childResetSignals();
    int record = -1;
    if (recordPath[0]) {
      childMakeDirs(recordPath);
      size_t len = std::strlen(recordPath);
      recordPath[len] = '/';
      recordPath[len + 1] = '\0';
      childAppendNumber(recordPath, sizeof recordPath, static_cast<long>(::getpid()));
      record = ::open(recordPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      childWrite(record, "1\n");
    }
    int in = childLift(stdin_[0]);
    int out = childLift(stdout_[1]);
    int err = separateStderr ? childLift(stderr_[1]) : out;
    record = childLift(record);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    childWrite(record, "2\n");
    // Close every other descriptor of the daemon (pipes of other tools,
    // client sockets), keeping only the child record file.
    if (record > 3) ::close_range(3, static_cast<unsigned>(record) - 1, 0);
    if (::close_range(static_cast<unsigned>(record < 3 ? 3 : record + 1), ~0U, 0) != 0) {
      for (unsigned int fd = 3; fd < maxFd; ++fd)
        if (static_cast<int>(fd) != record) ::close(static_cast<int>(fd));
    }
    childWrite(record, "3\n");
    if (chdirTo && ::chdir(chdirTo) != 0) ::_exit(kChdirFailed);
    childWrite(record, "4\n");
    ::execvp(argv[0], argv.data());
    childWrite(record, "5\n");
    if (record >= 0) ::close(record);
    ::_exit(kExecFailed);
  }

  pid_ = pid;
  VD_TRACE("Process", "start() %s %d", program().c_str(), static_cast<int>(pid_));
  closeFd(stdin_[0]);
  ownStdin_ = false;
  closeFd(stdout_[1]);
  closeFd(stderr_[1]);
  try {
    reader_ = std::make_unique<LineReader>(separateStderr ? stderr_[0] : stdout_[0]);
  } catch (const std::exception&) {
    throw Exception("open inStream failed");
  }
}

const char* Process::readLine(int timeoutSeconds) {
  if (!reader_) return nullptr;
  const char* line = reader_->readLine(timeoutSeconds);
  if (!line) return nullptr;
  switch (outputLog_) {
    case OutputLog::none:
      break;
    case OutputLog::serverLog:
      VD_LOGF(5, "S%05d %s", static_cast<int>(pid_), line);
      break;
    case OutputLog::file:
      std::fputs(line, outputFile_.get());
      std::fputc('\n', outputFile_.get());
      std::fflush(outputFile_.get());
      break;
  }
  return line;
}

bool Process::hasLine() const { return reader_ && reader_->hasLine(); }

void Process::closeStdin() { closeFd(stdin_[1]); }

ssize_t Process::writeStdin(const void* data, size_t length) {
  if (stdin_[1] < 0) {
    errno = EBADF;
    return -1;
  }
  int flags = ::fcntl(stdin_[1], F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(stdin_[1], F_SETFL, flags | O_NONBLOCK);
  return ::write(stdin_[1], data, length);
}

ssize_t Process::readStdout(void* buffer, size_t size) {
  if (stdout_[0] < 0) {
    errno = EBADF;
    return -1;
  }
  int flags = ::fcntl(stdout_[0], F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(stdout_[0], F_SETFL, flags | O_NONBLOCK);
  return ::read(stdout_[0], buffer, size);
}

void Process::waitIO() {
  pollfd fds[2];
  nfds_t n = 0;
  if (stdout_[0] >= 0) fds[n++] = pollfd{stdout_[0], POLLIN, 0};
  if (stdin_[1] >= 0) fds[n++] = pollfd{stdin_[1], POLLOUT, 0};
  if (n == 0) return;  // nothing left to wait for
  while (::poll(fds, n, -1) < 0 && errno == EINTR) {
  }
}

int Process::run() {
  start(std::string(), false);
  while (readLine(0) != nullptr) {
  }
  return getResult();
}

int Process::getResult() {
  VD_TRACE("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
  if (pid_ <= 0) return result_;
  if (result_ >= 0) return result_;
  reader_.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0)
    result_ = kWaitFailed;
  else if (WIFEXITED(status))
    result_ = WEXITSTATUS(status);
  else if (WIFSTOPPED(status))
    result_ = kStopped;
  else if (WIFSIGNALED(status))
    result_ = kSignalBase + WTERMSIG(status);
  else
    result_ = kWaitFailed;
  return result_;
}

void Process::terminate() {
  if (pid_ <= 0 || result_ >= 0) return;
  ::kill(pid_, SIGTERM);
  // Some tools only note SIGTERM and go on waiting for input (ogg123 blocked
  // in reading standard input): the end of the input stops them as well.
  closeFd(stdin_[1]);
  if (!exitsWithin(terminateGraceMillis_)) ::kill(pid_, SIGKILL);
  getResult();
}

bool Process::exitsWithin(int millis) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  for (;;) {
    // WNOWAIT: the child stays waitable for getResult, which decodes it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid == pid_) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing to wait for: getResult says why
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::cancelFilePath(pid_t pid) {
  return "/tmp/ZKTcancel-" + std::to_string(static_cast<long>(pid));
}

void Process::cancel() {
  if (pid_ < 1 || result_ >= 0) return;
  VD_LOGF(5, "kill %d", static_cast<int>(pid_));
  int r = ::kill(pid_, SIGTERM);
  int error = errno;
  VD_LOGF(5, "kill %d = %d", static_cast<int>(pid_), r);
  if (r == 0) return;
  VD_LOGF(5, "kill %d %s", error, std::strerror(error));
  // The name in /tmp is fixed, so never follow a planted link and never
  // truncate: the file only has to exist.
  int fd = ::open(cancelFilePath(pid_).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

}  // namespace vd
