/*
 * Exercises the scheduling helper at three levels: the parser and the stat reader called directly,
 * the plain binary started as a child of the test, and a set-user-id copy installed in a temporary
 * folder. Sleeping child processes serve as targets, and their policy is read back afterwards to
 * show whether anything changed. The parts that need root, real-time rights or certain system
 * users skip themselves, so a plain run covers less than one as root.
 */
#include "SetScheduler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <vector>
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
  // Usage and refusal texts go to stderr; the tests look at the exit status alone.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, SETSCHEDULER_BIN, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns one child process that sleeps until the destructor kills and reaps it. The constructor
// returns in the parent only.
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
    // Waits up to about two seconds for the child to reach normal scheduling, since a test reading
    // the policy earlier could see one inherited from this process.
    for (int i = 0; i < 2000 && sched_getscheduler(pid) != SCHED_OTHER; ++i) usleep(1000);
  }
  ~Sleeper() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace

// The rows sit on both sides of the limits: pid 2147483647 passes and 2147483648 fails, priority
// 99 passes and 100 fails. The priorities rely on the usual Linux range of 1 to 99.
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
  // The command name here holds two extra ')'. Reading after the first would give state 'b' and
  // then no number; only the text after the last one, " S 1234", yields the parent.
  std::ofstream(dir + "/42/stat") << "42 (a) b) 7 (x) S 1234 42 42 0 -1\n";
  std::ofstream(dir + "/43/stat") << "43 (plain) R 99 43\n";
  // No ')' at all, so there is nowhere to start reading and the answer is -1; folder 45 is never
  // made and fails at open.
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
  // The target is a proper child here, so status 2 shows the arguments were rejected before
  // parentage was looked at.
  EXPECT_EQ(2, runTool({std::to_string(child.pid), "RR", "100"}));
  EXPECT_EQ(2, runTool({std::to_string(child.pid), "FIFO", "10"}));
  EXPECT_EQ(SCHED_OTHER, sched_getscheduler(child.pid)) << "refusals change nothing";

  if (getuid() != 0) GTEST_SKIP() << "the plain program serves root and the daemon user only";
  // Tries the change directly first: a container may deny real-time scheduling even to root, and
  // that must not count as a failure of the tool.
  sched_param probe{};
  probe.sched_priority = 1;
  if (sched_setscheduler(child.pid, SCHED_RR, &probe) != 0)
    GTEST_SKIP() << "real-time scheduling not permitted here";
  // SCHED_OTHER accepts only priority 0, and the child must be back on it so that SCHED_RR below
  // can only come from the tool.
  probe.sched_priority = 0;
  ASSERT_EQ(0, sched_setscheduler(child.pid, SCHED_OTHER, &probe));

  EXPECT_EQ(0, runTool({std::to_string(child.pid), "RR", "10"}));
  EXPECT_EQ(SCHED_RR, sched_getscheduler(child.pid));
  sched_param got{};
  ASSERT_EQ(0, sched_getparam(child.pid, &got));
  EXPECT_EQ(10, got.sched_priority);
}

namespace {

void writeRootFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ASSERT_EQ(0, chown(path.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
}

struct CallerResult {
  int status = -1;  // the tool's exit status
  int policy = -1;  // the target's scheduling policy afterwards
};

// As uid/gid (real ids, like the daemon user starting the installed
// helper): start a sleeping child, run `tool` on it (or on `otherPid` when
// given), and report the tool's exit status and the target's policy.
CallerResult callAs(uid_t uid, gid_t gid, const std::string& tool, pid_t otherPid = 0) {
  int fds[2];
  CallerResult result;
  if (pipe(fds) != 0) return result;
  pid_t caller = fork();
  if (caller == 0) {
    close(fds[0]);
    CallerResult r;
    // The order matters: after setuid the process could no longer change its groups.
    if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
      pid_t sleeper = fork();
      if (sleeper == 0) {
        pause();
        _exit(0);
      }
      const pid_t target = otherPid ? otherPid : sleeper;
      std::string pid = std::to_string(target);
      char* argv[] = {const_cast<char*>(tool.c_str()), pid.data(), const_cast<char*>("RR"),
                      const_cast<char*>("99"), nullptr};
      char* envp[] = {nullptr};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      pid_t spawned;
      if (posix_spawn(&spawned, tool.c_str(), &fa, nullptr, argv, envp) == 0) {
        int status = 0;
        waitpid(spawned, &status, 0);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      posix_spawn_file_actions_destroy(&fa);
      r.policy = sched_getscheduler(target);
      kill(sleeper, SIGKILL);
      waitpid(sleeper, nullptr, 0);
    }
    if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    _exit(0);
  }
  // With this copy of the write end open, read would block forever if the child died without
  // writing.
  close(fds[1]);
  // A short read falls back to -1 in both fields, which matches none of the expected values.
  if (read(fds[0], &result, sizeof result) != sizeof result) result = CallerResult{};
  close(fds[0]);
  waitpid(caller, nullptr, 0);
  return result;
}

}  // namespace

// The installed helper is set-user-id root and runnable by the daemon's
// group: real-time priority only for the daemon user's own children.
TEST(SetSchedulerSetUid, ServesTheConfiguredDaemonUsersChildrenOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to install a set-user-id copy";
  const struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody here";
  const uid_t daemonUid = pw->pw_uid;
  const gid_t daemonGid = pw->pw_gid;
  pw = getpwnam("daemon");
  if (!pw) GTEST_SKIP() << "no user daemon here";
  const uid_t member = pw->pw_uid;  // another user, started in the daemon's group

  char tmpl[] = "/tmp/vd-setsched-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  const std::string tool = dir + "/setScheduler";
  ASSERT_EQ(0, std::system(("cp '" SETSCHEDULER_SUID_BIN "' '" + tool + "'").c_str()));
  // Owner before mode: on Linux chown clears the set-user-id bit of an executable, so the other
  // order would install a powerless copy.
  ASSERT_EQ(0, chown(tool.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(tool.c_str(), 04755));
  const std::string configRoot = SETSCHEDULER_SUID_CONFIG_ROOT;
  const std::string confDir = configRoot.substr(0, configRoot.rfind('/'));
  mkdir(confDir.c_str(), 0755);
  ASSERT_EQ(0, chmod(confDir.c_str(), 0755));
  writeRootFile(configRoot, "user = nobody\n");

  CallerResult r = callAs(member, daemonGid, tool);
  EXPECT_EQ(1, r.status) << "another member of the group was served";
  EXPECT_EQ(SCHED_OTHER, r.policy);

  // This test process is the parent of the caller, not its child, so the right user with the wrong
  // target must be refused.
  r = callAs(daemonUid, daemonGid, tool, getpid());
  EXPECT_EQ(1, r.status) << "a process that is not the caller's child was served";
  EXPECT_EQ(SCHED_OTHER, r.policy);

  r = callAs(daemonUid, daemonGid, tool);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(SCHED_RR, r.policy);

  unlink(configRoot.c_str());
  unlink(tool.c_str());
  rmdir(dir.c_str());
}
