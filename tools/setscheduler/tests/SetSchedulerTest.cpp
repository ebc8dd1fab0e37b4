#include "SetScheduler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vd::setscheduler;

extern char** environ;

namespace {

// Runs setScheduler as a direct child of this test process.
int runTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(SETSCHEDULER_BIN));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, SETSCHEDULER_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Sleeper {
  pid_t pid;
  Sleeper() {
    pid = fork();
    if (pid == 0) {
      sched_param normal{};
      sched_setscheduler(0, SCHED_OTHER, &normal);  // whatever we inherited
      pause();
      _exit(0);
    }
    for (int i = 0; i < 2000 && sched_getscheduler(pid) != SCHED_OTHER; ++i) usleep(1000);
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

TEST(SetSchedulerArgs, StrictParsing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    pid_t pid;
    int prio;
  } cases[] = {
      {{"1234", "RR", "97"}, true, 1234, 97},
      {{"1", "RR", "1"}, true, 1, 1},
      {{"2147483647", "RR", "99"}, true, 2147483647, 99},
      {{"2147483648", "RR", "99"}, false, 0, 0},
      {{"0", "RR", "97"}, false, 0, 0},
      {{"-5", "RR", "97"}, false, 0, 0},
      {{"+5", "RR", "97"}, false, 0, 0},
      {{"12a", "RR", "97"}, false, 0, 0},
      {{"12 ", "RR", "97"}, false, 0, 0},
      {{"", "RR", "97"}, false, 0, 0},
      {{"12", "rr", "97"}, false, 0, 0},
      {{"12", "FIFO", "97"}, false, 0, 0},
      {{"12", "RR", "0"}, false, 0, 0},
      {{"12", "RR", "100"}, false, 0, 0},
      {{"12", "RR", "97.5"}, false, 0, 0},
      {{"12", "RR"}, false, 0, 0},
      {{"12", "RR", "97", "x"}, false, 0, 0},
  };
  for (const Case& c : cases) {
    Request r;
    std::string err = parseArgs(c.args, r);
    EXPECT_EQ(c.ok, err.empty()) << c.args[0] << " " << (c.args.size() > 2 ? c.args[2] : "");
    if (c.ok && err.empty()) {
      EXPECT_EQ(c.pid, r.pid);
      EXPECT_EQ(c.prio, r.priority);
    }
  }
}

TEST(SetSchedulerParent, ReadsPpidBehindOddCommandNames) {
  char tmpl[] = "/tmp/schedXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::system(("mkdir -p " + dir + "/42 " + dir + "/43 " + dir + "/44").c_str());
  std::ofstream(dir + "/42/stat") << "42 (a) b) 7 (x) S 1234 42 42 0 -1\n";
  std::ofstream(dir + "/43/stat") << "43 (plain) R 99 43\n";
  std::ofstream(dir + "/44/stat") << "44 broken\n";
  EXPECT_EQ(1234, parentOf(42, dir));
  EXPECT_EQ(99, parentOf(43, dir));
  EXPECT_EQ(-1, parentOf(44, dir));
  EXPECT_EQ(-1, parentOf(45, dir));
  std::system(("rm -rf " + dir).c_str());

  Sleeper s;
  EXPECT_EQ(getpid(), parentOf(s.pid));
}

TEST(SetSchedulerRun, OnlyChildrenOfTheCaller) {
  Sleeper child;
  // Not children of the tool's caller: this process itself, init, and a
  // pid that does not exist.
  EXPECT_EQ(1, runTool({std::to_string(getpid()), "RR", "10"}));
  EXPECT_EQ(1, runTool({"1", "RR", "10"}));
  EXPECT_EQ(1, runTool({"2147483646", "RR", "10"}));
  EXPECT_EQ(2, runTool({std::to_string(child.pid), "RR", "100"}));
  EXPECT_EQ(2, runTool({std::to_string(child.pid), "FIFO", "10"}));
  EXPECT_EQ(SCHED_OTHER, sched_getscheduler(child.pid)) << "refusals change nothing";

  sched_param probe{};
  probe.sched_priority = 1;
  if (sched_setscheduler(child.pid, SCHED_RR, &probe) != 0)
    GTEST_SKIP() << "real-time scheduling not permitted here";
  probe.sched_priority = 0;
  ASSERT_EQ(0, sched_setscheduler(child.pid, SCHED_OTHER, &probe));

  EXPECT_EQ(0, runTool({std::to_string(child.pid), "RR", "10"}));
  EXPECT_EQ(SCHED_RR, sched_getscheduler(child.pid));
  sched_param got{};
  ASSERT_EQ(0, sched_getparam(child.pid, &got));
  EXPECT_EQ(10, got.sched_priority);
}
