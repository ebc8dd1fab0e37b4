// The store's view of the operating system where a test must be able to
// step in: the spool's file-system figures, the descriptor writes of
// uploaded data, the clock and the pauses. The real implementation calls
// the system; tests install a fake disk that fills up.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vd {

struct FsStats {
  long long blockSize = 0;        // f_bsize
  long long availableBlocks = 0;  // f_bavail: free blocks for unprivileged users
};

class SpoolEnv {
 public:
  virtual ~SpoolEnv() = default;

  // statfs on path; false (errno set) when it cannot be queried.
  virtual bool statfs(const std::string& path, FsStats* out) = 0;
  // One write(2): the count written, or -1 with errno set.
  virtual ssize_t write(int fd, const void* data, size_t length) = 0;
  // Seconds since the epoch.
  virtual long now() = 0;
  virtual void sleepSeconds(int seconds) = 0;

  // The process-wide system implementation.
  static std::shared_ptr<SpoolEnv> system();
};

}  // namespace vd
