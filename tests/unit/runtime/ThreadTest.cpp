/*
 * Checks how thread records are numbered, started, counted and destroyed. A started probe object
 * fills a shared result struct under its mutex from run(), and its destructor then raises a flag
 * that the test waits for. The live count ties the cases together: tests that start a thread note
 * it first and wait for it to fall back before they free the probe, and the fork case needs it to
 * be exactly one.
 */
#include "runtime/Thread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

struct Probe {
  std::mutex m;
  std::condition_variable cv;
  bool ran = false;
  bool deleted = false;
  vd::Thread* seenCurrent = nullptr;
  int seenNumber = -1;
  size_t stackBytes = 0;
  vd::Thread* object = nullptr;
};

// Reports from the destructor as well as from run(), because the object deletes itself and the
// test is left with no pointer it could still ask. The probe must therefore outlive the object.
class ProbeThread : public vd::Thread {
 public:
  explicit ProbeThread(Probe& p) : p_(p) {}
  ~ProbeThread() override {
    std::lock_guard<std::mutex> g(p_.m);
    p_.deleted = true;
    p_.cv.notify_all();
  }
  void run() override {
    std::lock_guard<std::mutex> g(p_.m);
    p_.ran = true;
    p_.seenCurrent = vd::Thread::current();
    p_.seenNumber = vd::Thread::currentNumber();
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so the size is the one in force. If the call
    // fails, stackBytes stays at its initial 0.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &p_.stackBytes);
      pthread_attr_destroy(&attr);
    }
  }

 private:
  Probe& p_;
};

bool waitDeleted(Probe& p) {
  std::unique_lock<std::mutex> g(p.m);
  return p.cv.wait_for(g, std::chrono::seconds(10), [&] { return p.deleted; });
}

TEST(ThreadTest, MainRecordCarriesProcessId) {
  ASSERT_NE(nullptr, vd::Thread::current());
  EXPECT_EQ(static_cast<int>(getpid()), vd::Thread::current()->number());
}

TEST(ThreadTest, StartedObjectRunsAsItsOwnRecordAndDeletesItself) {
  int before = vd::Thread::liveCount();
  // Kept alive until the count drops: the thread still unlocks its mutex
  // after the notification.
  Probe& p = *new Probe;
  auto* t = new ProbeThread(p);
  // Read before start(): afterwards the object may already be gone, so t is later compared as a
  // bare address and not followed.
  int number = t->number();
  EXPECT_GT(number, static_cast<int>(getpid()));
  EXPECT_EQ(before + 1, vd::Thread::liveCount());
  ASSERT_EQ(0, vd::Thread::start(t));
  ASSERT_TRUE(waitDeleted(p));
  EXPECT_TRUE(p.ran);
  EXPECT_EQ(static_cast<vd::Thread*>(t), p.seenCurrent);
  EXPECT_EQ(number, p.seenNumber);
  // The count drops in the base destructor, right after ours ran.
  for (int i = 0; i < 1000 && vd::Thread::liveCount() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(before, vd::Thread::liveCount());
  // Our destructor has returned, so the thread no longer touches the probe.
  if (vd::Thread::liveCount() == before) delete &p;
}

TEST(ThreadTest, StartedThreadsRunOnTheSmallStack) {
  const int before = vd::Thread::liveCount();
  Probe& p = *new Probe;
  ASSERT_EQ(0, vd::Thread::start(new ProbeThread(p)));
  ASSERT_TRUE(waitDeleted(p));
  EXPECT_EQ(vd::kThreadStackBytes, p.stackBytes);
  EXPECT_LT(vd::kThreadStackBytes, size_t{8} << 20);
  // The probe is freed once the thread is gone and can no longer touch it.
  for (int i = 0; i < 1000 && vd::Thread::liveCount() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (vd::Thread::liveCount() == before) delete &p;
}

TEST(ThreadTest, NumbersGrowByOne) {
  vd::Thread a;
  vd::Thread b;
  EXPECT_EQ(a.number() + 1, b.number());
}

TEST(ThreadTest, PlainThreadsHaveNoRecord) {
  std::atomic<int> number{-1};
  std::atomic<bool> none{false};
  std::thread([&] {
    none = vd::Thread::current() == nullptr;
    number = vd::Thread::currentNumber();
  }).join();
  EXPECT_TRUE(none);
  EXPECT_EQ(0, number);
}

TEST(ThreadTest, ForkHookRenumbersTheMainRecordInTheChild) {
  ASSERT_EQ(1, vd::Thread::liveCount()) << "only the main record may exist";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports through bits of its exit status: 1 for the main number, 2 for the live
  // count, 4 for the next number, so 6 means the last two were wrong. It leaves by _exit() so that
  // the copied test runner does not carry on in the child.
  if (child == 0) {
    int pid = static_cast<int>(getpid());
    vd::Thread::forkHook(pid);
    int rc = 0;
    if (vd::Thread::currentNumber() != pid) rc |= 1;
    if (vd::Thread::liveCount() != 1) rc |= 2;
    vd::Thread next;
    if (next.number() != pid + 1) rc |= 4;
    _exit(rc);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ(static_cast<int>(getpid()), vd::Thread::currentNumber());
}

TEST(ThreadTest, ForkHookLeavesRecordsAloneWhileOthersExist) {
  // A second live record is enough to make the hook do nothing, so the main number stays although
  // a different one is passed in.
  vd::Thread other;
  int mainNumber = vd::Thread::currentNumber();
  vd::Thread::forkHook(mainNumber + 12345);
  EXPECT_EQ(mainNumber, vd::Thread::currentNumber());
}

}  // namespace
