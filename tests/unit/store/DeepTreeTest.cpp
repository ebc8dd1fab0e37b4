// The deepest directory walks of a connection thread run on the stack that
// Thread::start() gives it: a session tree as deep as a path of PATH_MAX can
// name is measured, checked for its owner and removed on such a thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/Reload.h"
#include "runtime/Thread.h"
#include "store/Session.h"
#include "store/SpoolFiles.h"
#include "SpoolFixture.h"

namespace {

struct Outcome {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  vd::SessionInfo info;
  bool owned = false;
  bool removed = false;
};

class WalkThread : public vd::Thread {
 public:
  WalkThread(std::string root, Outcome& out) : root_(std::move(root)), out_(out) {}
  void run() override {
    vd::SessionInfo info = vd::measureSessionDirectory(root_);
    bool owned = vd::checkTreeOwner(root_, static_cast<int>(::getuid()));
    vd::removeTree(root_);
    struct stat st;
    bool removed = ::lstat(root_.c_str(), &st) != 0;
    std::lock_guard<std::mutex> g(out_.m);
    out_.info = info;
    out_.owned = owned;
    out_.removed = removed;
    out_.done = true;
    out_.cv.notify_all();
  }

 private:
  std::string root_;
  Outcome& out_;
};

// Makes root/track001/a/a/.../a/file as deep as a path can be; returns the
// number of "a" levels.
int makeDeepestTree(const std::string& root) {
  std::string path = root + "/track001";
  if (::mkdir(path.c_str(), 0700) != 0) return 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int levels = 0;
  while (fd >= 0 && path.size() + 2 + 5 < PATH_MAX) {
    if (::mkdirat(fd, "a", 0700) != 0) break;
    int next = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    path += "/a";
    ++levels;
  }
  if (fd >= 0) {
    int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
    ::close(fd);
  }
  return levels;
}

TEST(DeepTree, TheDeepestSessionTreeFitsOnAConnectionThreadsStack) {
  const std::string root = vdtest::makeTempDir();
  ASSERT_FALSE(root.empty());
  const int levels = makeDeepestTree(root);
  ASSERT_GT(levels, PATH_MAX / 2 - 64);

  const int before = vd::Thread::liveCount();
  Outcome& out = *new Outcome;  // outlives a thread that might still unlock it
  ASSERT_EQ(0, vd::Thread::start(new WalkThread(root, out)));
  {
    std::unique_lock<std::mutex> g(out.m);
    ASSERT_TRUE(out.cv.wait_for(g, std::chrono::seconds(60), [&] { return out.done; }));
  }
  EXPECT_EQ(out.info.files, 1);
  EXPECT_TRUE(out.owned);
  EXPECT_TRUE(out.removed);
  if (!out.removed) vd::removeTree(root);
  // Freed once the thread is gone and can no longer touch it.
  for (int i = 0; i < 1000 && vd::Thread::liveCount() != before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (vd::Thread::liveCount() == before) delete &out;
}

}  // namespace
