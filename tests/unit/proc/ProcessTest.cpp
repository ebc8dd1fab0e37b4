#include "proc/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "TestSupport.h"

namespace vd {
namespace {

using vdtest::readFile;

// Sends the log into a temporary file for the duration of a test.
class LogCapture {
 public:
  explicit LogCapture(int level, const std::string& debug = "") {
    file_ = std::tmpfile();
    log.resetForTest();
    log.setLevel(level);
    log.setSupportForm(false);
    log.setDebug(debug);
    log.startToStream(file_);
  }
  ~LogCapture() {
    log.startToStream(nullptr);
    log.setDebug("");
    log.setLevel(0);
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) all.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return all;
  }

 private:
  FILE* file_;
};

using vdtest::TempDir;

// A Process running /bin/sh -c script.
struct Shell : Process {
  explicit Shell(const std::string& script) : Process("/bin/sh") {
    addArg("-c");
    addArg(script);
  }
};

using vdtest::errorOf;

std::vector<std::string> lines(Process& p, int timeout = 0) {
  std::vector<std::string> out;
  while (const char* line = p.readLine(timeout)) out.emplace_back(line);
  return out;
}

TEST(Process, DecodesResults) {
  struct Case {
    const char* name;
    std::string program;
    std::string script;  // for /bin/sh -c
    std::string dir;
    int result;
  } cases[] = {
      {"exit status", "/bin/sh", "exit 3", "", 3},
      {"success", "/bin/sh", "exit 0", "", 0},
      {"killed by SIGTERM", "/bin/sh", "kill -TERM $$", "", 1015},
      {"killed by SIGKILL", "/bin/sh", "kill -KILL $$", "", 1009},
      {"missing program", "/nonexistent/tool", "", "", 128},
      {"missing directory", "/bin/sh", "exit 0", "/nonexistent/dir", 129},
      {"program found through the search path", "true", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(c.program);
    if (!c.script.empty()) {
      p.addArg("-c");
      p.addArg(c.script);
    }
    p.start(c.dir, false);
    EXPECT_EQ(lines(p), std::vector<std::string>{});
    EXPECT_EQ(p.getResult(), c.result);
    EXPECT_EQ(p.getResult(), c.result);  // stored
  }
}

TEST(Process, StartsOnce) {
  Process p("/bin/true");
  p.start();
  pid_t first = p.pid();
  EXPECT_EQ(errorOf([&] { p.start(); }), "Process::start: already started");
  EXPECT_EQ(p.pid(), first);
  EXPECT_EQ(p.getResult(), 0);
}

TEST(Process, NeverStartedHasNoResult) {
  Process p("/bin/true");
  EXPECT_EQ(p.getResult(), -1);
  p.terminate();
  p.cancel();
  EXPECT_EQ(p.readLine(0), nullptr);
  EXPECT_EQ(p.getResult(), -1);
}

TEST(Process, ArgumentsReachTheToolUnchanged) {
  Shell p("for a; do printf '[%s]\\n' \"$a\"; done");
  p.addArg("sh");                       // $0
  p.addArg("dev=%s", "1,0,0");          // a fixed format with data
  p.addArg("gracetime=%d", 2);
  p.addArg(std::string("%s%n $HOME"));  // text form: never a format, no shell
  addArgs(p, "  -a\t-b  %d  ");
  addArgs(p, "");
  EXPECT_EQ(p.args(), (std::vector<std::string>{"/bin/sh", "-c", p.arg(2), "sh", "dev=1,0,0",
                                                "gracetime=2", "%s%n $HOME", "-a", "-b", "%d"}));
  p.start();
  EXPECT_EQ(lines(p), (std::vector<std::string>{"[dev=1,0,0]", "[gracetime=2]", "[%s%n $HOME]",
                                                "[-a]", "[-b]", "[%d]"}));
  EXPECT_EQ(p.getResult(), 0);
}

TEST(Process, ArgumentLimitAndLength) {
  Process p("/bin/true");
  for (int i = 1; i < Process::kMaxArgs; ++i) p.addArg("a%d", i);
  EXPECT_EQ(p.argCount(), 255);
  for (int form = 0; form < 2; ++form) {
    try {
      if (form == 0)
        p.addArg("-v");
      else
        p.addArg(std::string("x"));
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), "Process::addArg: to many args");
    }
    EXPECT_EQ(p.argCount(), 255);
  }
  EXPECT_EQ(p.arg(254), "a254");

  Process q("/bin/true");
  std::string longText(2000, 'z');
  q.addArg("%s", longText.c_str());
  q.addArg(longText);
  EXPECT_EQ(q.arg(1), std::string(1023, 'z'));
  EXPECT_EQ(q.arg(2), std::string(1023, 'z'));
}

TEST(Process, LogCommandWritesOneLinePerArgument) {
  LogCapture capture(4);
  Process p("/bin/echo");
  for (int i = 1; i <= 10; ++i) p.addArg("-v%d", i);
  p.logCommand();
  std::string text = capture.text();
  EXPECT_NE(text.find("Process: \"/bin/echo\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" L4        3: \"-v3\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" L4       10: \"-v10\"\n"), std::string::npos) << text;
}

TEST(Process, OutputGoesToTheLogBelowLevel10) {
  TempDir dir;
  LogCapture capture(5);
  const std::string path = dir.path() + "/user/run/001.log";
  Shell p("echo first; echo second");
  p.setOutputLog(path);
  EXPECT_EQ(p.run(), 0);
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "no per-run file below level 10";
  EXPECT_NE(::stat((dir.path() + "/user").c_str(), &st), 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, " L5 S%05d first\n", static_cast<int>(p.pid()));
  std::string text = capture.text();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(Process, OutputGoesToAFileFromLevel10) {
  TempDir dir;
  LogCapture capture(10);
  const std::string path = dir.path() + "/user/run/001.log";
  Shell p("echo first; echo second");
  p.setOutputLog(path);
  EXPECT_EQ(p.run(), 0);
  EXPECT_EQ(readFile(path), "first\nsecond\n");
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/user").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(capture.text().find("first"), std::string::npos);
}

TEST(Process, SeparateStderrLeavesStdoutForRawData) {
  Shell p("echo out; echo err >&2");
  p.start("", true);
  EXPECT_GE(p.stderrFd(), 0);
  EXPECT_EQ(lines(p), std::vector<std::string>{"err"});
  std::string raw;
  char buf[64];
  for (;;) {
    p.waitIO();
    ssize_t n = p.readStdout(buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) raw.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(raw, "out\n");
  EXPECT_EQ(p.getResult(), 0);
}

TEST(Process, MergedStderrAndStartDirectory) {
  TempDir dir;
  Shell p("pwd; echo err >&2");
  p.start(dir.path(), false);
  EXPECT_EQ(p.stderrFd(), -1);
  char real[4096];
  ASSERT_NE(::realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(lines(p), (std::vector<std::string>{real, "err"}));
}

TEST(Process, StdinPipeAndChaining) {
  Shell first("cat");
  first.start();
  const char data[] = "alpha\nbeta\n";
  size_t done = 0;
  while (done < sizeof data - 1) {
    first.waitIO();
    ssize_t n = first.writeStdin(data + done, sizeof data - 1 - done);
    if (n > 0) done += static_cast<size_t>(n);
  }
  first.closeStdin();
  EXPECT_EQ(first.writeStdin("x", 1), -1);

  Shell second("tr a-z A-Z");
  second.setStdin(::dup(first.stdoutFd()));
  second.start();
  EXPECT_EQ(lines(second, 5), (std::vector<std::string>{"ALPHA", "BETA"}));
  EXPECT_EQ(second.getResult(), 0);
  EXPECT_EQ(first.getResult(), 0);
}

TEST(Process, OtherToolsDoNotInheritOurPipes) {
  // cat only ends when the last write end of its input is closed; a tool
  // started later must not hold a copy of it.
  Shell cat("cat");
  cat.start();
  Shell other("sleep 5");
  other.start();
  cat.closeStdin();
  EXPECT_EQ(cat.readLine(3), nullptr);  // end of file, not "timeout"
  EXPECT_EQ(cat.getResult(), 0);
  other.terminate();
  EXPECT_EQ(other.getResult(), 1015);
}

TEST(Process, ToolsDoNotInheritABlockedSignalMask) {
  // A thread that blocks SIGTERM must still be able to stop its tools.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  Process p("/bin/sleep");
  p.addArg("30");
  p.start();
  p.cancel();
  bool ended = false;
  try {
    ended = p.readLine(3) == nullptr;  // the end of the output, not "timeout"
  } catch (const Exception&) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_TRUE(ended);
  if (ended) {
    EXPECT_EQ(p.getResult(), 1015);  // else the destructor kills it
  }
}

// Written by the test process's own SIGTERM handler: one byte per call.
int handlerPipe[2] = {-1, -1};
void recordingHandler(int) {
  char c = 'x';
  ssize_t n = ::write(handlerPipe[1], &c, 1);
  (void)n;
}

TEST(Process, SignalsSentRightAfterTheForkNeverRunTheParentsHandlers) {
  // A tool stopped microseconds after the fork, before its exec, must die
  // of the signal; the handler of the process that started it must not
  // run in it (it would act for that process, e.g. through its pipes).
  ASSERT_EQ(::pipe2(handlerPipe, O_CLOEXEC | O_NONBLOCK), 0);
  struct sigaction sa {}, old {};
  sa.sa_handler = recordingHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(::sigaction(SIGTERM, &sa, &old), 0);
  int handlerRuns = 0, round = 0, result = 1015;
  // Stops at the first round that shows the fault (a handler run in the
  // child lets it exec and sleep its second out).
  for (; round < 300 && handlerRuns == 0 && result == 1015; ++round) {
    Process p("/bin/sleep");
    p.addArg("1");
    p.start();
    p.terminate();
    result = p.getResult();
    char buf[64];
    ssize_t n;
    while ((n = ::read(handlerPipe[0], buf, sizeof buf)) > 0) handlerRuns += static_cast<int>(n);
  }
  ::sigaction(SIGTERM, &old, nullptr);
  ::close(handlerPipe[0]);
  ::close(handlerPipe[1]);
  EXPECT_EQ(handlerRuns, 0) << "round " << round;
  EXPECT_EQ(result, 1015) << "round " << round;
}

TEST(Process, ToolsStartWithDefaultSignalActions) {
  // Whatever the starting process ignores or blocks (a shell's `cmd &` and
  // nohup leave SIGINT and SIGQUIT ignored; the daemon ignores SIGPIPE),
  // the tool starts with every signal at its default action and none
  // blocked: SIGPIPE ends a writer whose reader went away, Ctrl-C in a
  // foreground run ends the tool.
  const int ignored[] = {SIGINT, SIGQUIT, SIGPIPE, SIGHUP};
  struct sigaction ign {}, old[4] {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::sigaction(ignored[i], &ign, &old[i]), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  Shell p("grep -E '^(SigIgn|SigBlk):' /proc/self/status");
  p.start();
  std::vector<std::string> out = lines(p, 5);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &old[i], nullptr);
  EXPECT_EQ(p.getResult(), 0);
  // The kernel's order of these lines is its own: take each by its name.
  std::map<std::string, std::string> masks;
  for (const std::string& line : out) {
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << line;
    masks[line.substr(0, colon)] = line.substr(colon + 1);
  }
  ASSERT_EQ(masks.count("SigIgn"), 1u);
  ASSERT_EQ(masks.count("SigBlk"), 1u);
  EXPECT_EQ(std::stoull(masks["SigIgn"], nullptr, 16), 0u) << "SigIgn:" << masks["SigIgn"];
  EXPECT_EQ(std::stoull(masks["SigBlk"], nullptr, 16), 0u) << "SigBlk:" << masks["SigBlk"];
}

TEST(Process, TerminateEndsToolsThatDoNotStopOnSigterm) {
  // terminate() must come back for tools that only note SIGTERM: one that
  // waits for its input gets the end of it; one that goes on regardless is
  // killed after the grace time. A call that hangs is ended by the test
  // (SIGKILL to the tool) after 5 s, and counts as a failure.
  struct Case {
    const char* script;
    int result;
  } cases[] = {
      {"trap '' TERM; cat >/dev/null; exit 3", 3},
      {"trap '' TERM; exec sleep 30", 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Shell p(c.script);
    p.setTerminateGrace(300);
    p.start();
    // Let the shell set its trap before the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::atomic<bool> done{false};
    const pid_t pid = p.pid();
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done) ::kill(pid, SIGKILL);
    });
    const auto started = std::chrono::steady_clock::now();
    p.terminate();
    done = true;
    watchdog.join();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(p.getResult(), c.result);
  }
}

TEST(Process, ReadLineTimesOut) {
  Shell p("sleep 10");
  p.start();
  auto t0 = std::chrono::steady_clock::now();
  try {
    p.readLine(1);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  p.terminate();
  EXPECT_EQ(p.getResult(), 1015);
}

TEST(Process, ReadLineWithoutTimeoutWaits) {
  Shell p("sleep 1; echo late");
  p.start();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_STREQ(p.readLine(0), "late");
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.9);
}

TEST(Process, DestructorKillsAndReapsARunningChild) {
  LogCapture capture(1, "Process");
  pid_t pid;
  {
    Process p("/bin/sleep");
    p.addArg("30");
    p.start();
    pid = p.pid();
    ASSERT_GT(pid, 0);
  }
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);  // already reaped: no zombie left
  EXPECT_NE(::kill(pid, 0), 0);
  std::string expected = "~Process() /bin/sleep " + std::to_string(pid) + " result = 1009";
  std::string text = capture.text();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find("Process start() /bin/sleep " + std::to_string(pid)), std::string::npos);
}

TEST(Process, DestructorReapsAfterAnExceptionUnwinds) {
  pid_t pid = -1;
  try {
    Process p("/bin/sleep");
    p.addArg("30");
    p.start();
    pid = p.pid();
    p.readLine(1);
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(Process, CancelSignalsWithoutWaiting) {
  LogCapture capture(5);
  Process p("/bin/sleep");
  p.addArg("30");
  p.start();
  p.cancel();
  EXPECT_EQ(p.result(), -1);  // not collected by cancel
  EXPECT_EQ(p.getResult(), 1015);
  std::string text = capture.text();
  EXPECT_NE(text.find("kill " + std::to_string(p.pid()) + " = 0"), std::string::npos) << text;
  struct stat st;
  EXPECT_NE(::stat(Process::cancelFilePath(p.pid()).c_str(), &st), 0);
}

TEST(Process, CancelWritesTheCancelFileWhenKillFails) {
  // Reaping the child behind the object's back makes kill fail (ESRCH) the
  // way it fails for a child running under another user id.
  LogCapture capture(5);
  Shell p("exit 0");
  p.start();
  int status;
  ASSERT_EQ(::waitpid(p.pid(), &status, 0), p.pid());
  const std::string cancelFile = Process::cancelFilePath(p.pid());
  ::unlink(cancelFile.c_str());
  p.cancel();
  struct stat st;
  EXPECT_EQ(::stat(cancelFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::unlink(cancelFile.c_str());
  std::string text = capture.text();
  EXPECT_NE(text.find("kill " + std::to_string(p.pid()) + " = -1"), std::string::npos) << text;
  EXPECT_NE(text.find("kill " + std::to_string(ESRCH) + " "), std::string::npos) << text;
  EXPECT_EQ(p.getResult(), 256);  // waitpid fails: the child is gone
}

TEST(Process, ChildRecordFileShowsHowFarTheChildGot) {
  TempDir dir;
  LogCapture capture(1, "Process::start");
  log.setLogDir(dir.path());
  Process ok("/bin/true");
  ok.start();
  EXPECT_EQ(ok.getResult(), 0);
  Process missing("/nonexistent/tool");
  missing.start();
  EXPECT_EQ(missing.getResult(), 128);
  log.setLogDir("");
  EXPECT_EQ(readFile(dir.path() + "/childs/" + std::to_string(ok.pid())), "1\n2\n3\n4\n");
  EXPECT_EQ(readFile(dir.path() + "/childs/" + std::to_string(missing.pid())), "1\n2\n3\n4\n5\n");
}

TEST(Process, LogDirectoryComesFromItsSourceAndItsFailurePropagates) {
  TempDir dir;
  LogCapture capture(1, "Process::start");
  Process::setLogDirSource([&] { return dir.path(); });
  Process ok("/bin/true");
  ok.start();
  EXPECT_EQ(ok.getResult(), 0);
  EXPECT_EQ(readFile(dir.path() + "/childs/" + std::to_string(ok.pid())), "1\n2\n3\n4\n");
  // A setting that cannot be read stops the start before any child exists.
  Process::setLogDirSource([]() -> std::string { throw Exception("logDir does not exist"); });
  Process broken("/bin/true");
  EXPECT_EQ(errorOf([&] { broken.start(); }), "logDir does not exist");
  EXPECT_FALSE(broken.started());
  EXPECT_EQ(broken.getResult(), -1);
  Process::setLogDirSource(nullptr);
}

// A driver that parses every line through the virtual slot.
class CountingProcess : public Process {
 public:
  using Process::Process;
  const char* readLine(int timeout) override {
    const char* line = Process::readLine(timeout);
    if (line) seen.emplace_back(line);
    return line;
  }
  std::vector<std::string> seen;
};

TEST(Process, RunReadsThroughTheOverride) {
  CountingProcess p("/bin/sh");
  p.addArg("-c");
  p.addArg("printf 'a\\rb\\nc'; exit 7");
  EXPECT_EQ(p.run(), 7);
  EXPECT_EQ(p.seen, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace vd
