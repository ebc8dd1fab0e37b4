// Whole-file writes of the configuration directory (configuration file,
// greeting, waitForCD template, editor password) that never leave a cut
// file behind, and that never follow a link when the daemon still runs as
// root in a directory its own user may own.
//
// The few system calls that can fail on a full disk go through FileEnv, so
// that a test can fill the disk (see tests/unit/config/FullDisk.h).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace vd {

class FileEnv {
 public:
  virtual ~FileEnv() = default;
  // openat(2); -1 with errno set.
  virtual int openAt(int dirFd, const std::string& name, int flags, mode_t mode) = 0;
  // One pwrite(2): the count written, or -1 with errno set.
  virtual ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) = 0;
  // fsync(2); -1 with errno set.
  virtual int fsync(int fd) = 0;

  // The process-wide system implementation.
  static std::shared_ptr<FileEnv> system();
};

struct WriteFileOptions {
  // Mode of the written file; with keepMode an existing file keeps its own.
  mode_t mode = 0644;
  bool keepMode = false;
  // Owner given to the written file (by fchown on what was opened); -1
  // keeps the creator's, or the existing file's owner where it can.
  int uid = -1;
  int gid = -1;
  // Refuse a link at the path instead of writing where it points; set
  // while the process is root. Without it a link is followed, so that an
  // administrator's linked file stays a link.
  bool refuseLinks = false;
  // Only create: fail when something already exists at the path.
  bool createOnly = false;
};

// Replaces the contents of `path` with `text`. The text goes to a new file
// beside it (written, checked, fsync'ed, then renamed over the old one).
// Where no file can be made in the directory (not writable by the
// process), an existing file is rewritten in place: the part beyond its
// old size is written first and cut off again if that fails, then the
// rest, and only then is the file truncated to the new size.
// Returns "" on success, else the reason (the system's text, or
// "is a symbolic link" / "is not a regular file"); on failure the old
// contents are left as they were and no partial file stays behind.
std::string writeFileSafely(FileEnv& env, const std::string& path, const std::string& text,
                            const WriteFileOptions& options);

// True when nothing is at `path` (stat, links followed, fails with
// ENOENT). Otherwise false, and `reason` is "" when the path exists or the
// system's text when stat failed for another reason ("Permission denied"
// for a directory the process cannot search, "Not a directory", ...): such
// a file is not missing and must not be created again.
bool isMissing(const std::string& path, std::string* reason);

// The system's text for an errno value.
std::string systemReason(int error);

// path + ": " + reason with HTML's special characters escaped: the help
// text of an error report about a file.
std::string fileProblemHtml(const std::string& path, const std::string& reason);
// The text with <, >, & and " escaped for HTML.
std::string escapeHtml(const std::string& text);

}  // namespace vd
