/*
 * Implements the store's system interface with the real statfs, write, clock and sleep, shared by
 * the whole process through one object.
 */
#include "store/SpoolEnv.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace vd {

namespace {

class SystemSpoolEnv : public SpoolEnv {
 public:
  bool statfs(const std::string& path, FsStats* out) override {
    struct statfs s;
    // On failure out stays untouched and errno is still the one statfs set.
    if (::statfs(path.c_str(), &s) != 0) return false;
    out->blockSize = static_cast<long long>(s.f_bsize);
    out->availableBlocks = static_cast<long long>(s.f_bavail);
    return true;
  }
  ssize_t write(int fd, const void* data, size_t length) override { return ::write(fd, data, length); }
  long now() override { return static_cast<long>(std::time(nullptr)); }
  void sleepSeconds(int seconds) override { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }
};

}  // namespace

std::shared_ptr<SpoolEnv> SpoolEnv::system() {
  // Made on the first call; C++ guarantees that concurrent first callers get the same object.
  static std::shared_ptr<SpoolEnv> env = std::make_shared<SystemSpoolEnv>();
  return env;
}

}  // namespace vd
