// Shared pieces of the store tests: a temporary spool, a configuration of
// its own, a fake disk that fills up, a waiting client and a byte stream.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/Config.h"
#include "store/Queue.h"
#include "store/Session.h"
#include "store/SpoolEnv.h"
#include "store/SpoolFiles.h"
#include "store/Store.h"
#include "TestSupport.h"

namespace vdtest {

// Bytes of all regular files below path (links not followed).
inline long long usedBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return S_ISREG(st.st_mode) ? st.st_size : 0;
  long long sum = 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") sum += usedBytes(path + "/" + n);
  }
  ::closedir(d);
  return sum;
}

// A disk of `capacity` bytes holding the spool: free blocks and ENOSPC
// follow what is really stored below the spool directory.
class FakeDisk : public vd::SpoolEnv {
 public:
  explicit FakeDisk(std::string spool) : spool_(std::move(spool)) {}

  long long blockSize = 1024;
  long long capacity = 1LL << 40;
  bool statfsFails = false;
  long clock = 1700000000;
  std::atomic<int> sleeps{0};
  std::atomic<int> enospcCount{0};
  std::atomic<int> statfsCalls{0}, writeCalls{0};
  std::function<void()> onSleep;

  bool statfs(const std::string&, vd::FsStats* out) override {
    statfsCalls++;
    if (statfsFails) return false;
    out->blockSize = blockSize;
    out->availableBlocks = std::max(0LL, capacity - usedBytes(spool_)) / blockSize;
    return true;
  }
  ssize_t write(int fd, const void* data, size_t length) override {
    writeCalls++;
    long long room = capacity - usedBytes(spool_);
    if (room <= 0) {
      enospcCount++;
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, data, static_cast<size_t>(std::min<long long>(room, static_cast<long long>(length))));
  }
  long now() override { return clock; }
  void sleepSeconds(int) override {
    sleeps++;
    if (onSleep) onSleep();
  }

 private:
  std::string spool_;
};

// A connection that waits for a slot: records its messages; cancels when
// told to.
class FakeClient : public vd::QueueClient {
 public:
  explicit FakeClient(int number) : number_(number) {}
  int connectionNumber() const override { return number_; }
  void sendMessage(const std::string& name, const std::string& text) override {
    std::lock_guard<std::mutex> g(mutex_);
    messages_.push_back(name + " " + text);
  }
  bool isOffline() const override { return false; }
  void sendWriterStatusReport() override {}
  bool inputReady(int) override {
    ::usleep(2000);
    return cancel.load();
  }
  bool filterCancel(bool lineReady) override { return lineReady; }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
  }
  std::atomic<bool> cancel{false};

 private:
  int number_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// The client's byte stream: hands out at most `piece` bytes per read.
class ByteStream {
 public:
  explicit ByteStream(std::string data, size_t piece = 7000) : data_(std::move(data)), piece_(piece) {}
  vd::ByteReader reader() {
    return [this](void* buffer, size_t n) -> ssize_t {
      size_t k = std::min({n, piece_, data_.size() - pos_});
      std::copy_n(data_.data() + pos_, k, static_cast<char*>(buffer));
      pos_ += k;
      return static_cast<ssize_t>(k);
    };
  }
  std::string rest() const { return data_.substr(pos_); }
  size_t position() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  size_t pos_ = 0;
};

// A temporary spool with its own configuration and fake disk.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = makeTempDir();
    spool = root + "/spool";
    ::mkdir(spool.c_str(), 0700);
    cfg.addDefaultItems();
    setText("spoolDir", spool);
    setInt("maxOpenSessions", 3);
    cfg.maxMBytesInSpoolDir = 4000;
    cfg.maxMBytesPerSession = 800;
    cfg.reservedMBytes = 0;
    cfg.imageOnTheFly = true;
    cfg.removeSessions = false;
    cfg.writerCount = 0;
    disk = std::make_shared<FakeDisk>(spool);
  }
  void TearDown() override { vd::removeTree(root); }

  void setText(const std::string& key, const std::string& v) { cfg.item(cfg.getItemIndex(key)).activeValue = v; }
  void setInt(const std::string& key, int v) { cfg.item(cfg.getItemIndex(key)).activeValue = v; }

  std::unique_ptr<vd::Store> makeStore() { return std::make_unique<vd::Store>(cfg, disk); }

  // An inactive session directory as a closed session leaves it: an info
  // file that agrees with the disk (one image track of `kbytes` KB).
  void makeStoredSession(const std::string& id, long long kbytes, long mtime) {
    std::string dir = spool + "/" + id;
    ::mkdir(dir.c_str(), 0700);
    writeFile(dir + "/VIDivovad.info",
              "sizeInKBytes=" + std::to_string(kbytes) + "\nfiles=1\ntracks=1\n");
    if (kbytes > 0) writeFile(dir + "/track001.iso", std::string(static_cast<size_t>(kbytes) * 1024, 'x'));
    vd::setFileTimes(dir, mtime);
  }

  bool exists(const std::string& rel) { return vd::pathExists(spool + "/" + rel); }

  std::string root, spool;
  vd::Config cfg;
  std::shared_ptr<FakeDisk> disk;
};

}  // namespace vdtest
