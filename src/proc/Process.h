// One external tool run as a child process.
//
// A Process holds the tool's argument vector, starts it with fork/execvp
// (never through a shell) connected by pipes, splits its output into lines
// (LineReader), copies those lines into the log or a per-run file and
// collects the exit status. It is a plain value owned by the function that
// runs the tool, used by one thread; its destructor kills (SIGKILL) and
// reaps a child that is still running, so no child outlives it unreaped.
//
// Life: built (arguments added) -> start() once -> collected (getResult)
// -> destroyed. terminate, cancel and getResult do nothing to a child that
// was never started or is already collected.
//
// Settings it uses come from the log: log.level() (the active logLevel),
// the debug text (log.traces) and the log directory (log.logPath()).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "proc/LineReader.h"
#include "runtime/Files.h"

namespace vd {

class Process {
 public:
  static constexpr int kMaxArgs = 255;     // entries, the program path included
  static constexpr int kMaxArgLength = 1023;

  // Decoded results of getResult besides a plain exit status 0..255.
  static constexpr int kExecFailed = 128;    // execvp returned
  static constexpr int kChdirFailed = 129;   // the start directory was unusable
  static constexpr int kWaitFailed = 256;    // waitpid failed
  static constexpr int kStopped = 257;       // the child was reported stopped
  static constexpr int kSignalBase = 1000;   // + signal number: ended by a signal

  explicit Process(std::string programPath);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Appends one argument formatted printf-style (cut at 1023 characters).
  // The format is always a fixed text of the program ("dev=%s",
  // "gracetime=%d", "-v"); outside text goes in as a "%s" value or through
  // the std::string form. Throws "Process::addArg: to many args" when 255
  // entries are in use (nothing is appended then).
  void addArg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Appends text unchanged (cut at 1023 characters); never a format.
  void addArg(const std::string& text);

  // Writes the command line to the log at level 4, one line per argument.
  void logCommand() const;

  // Where readLine copies the lines: with a non-empty path and a log level
  // of 10 or more, a new file at path (missing parent directories made with
  // mode 0700); otherwise (empty path, lower level, file not openable) the
  // log at level 5 as "S" + five-digit pid + " " + line. Before any call the
  // lines are copied nowhere.
  void setOutputLog(const std::string& path = std::string());

  // Uses fd (owned from now on) as the child's standard input instead of a
  // new pipe; it is closed in the server right after the fork.
  void setStdin(int fd);

  // Where start() reads the log directory from (the registry's logDir,
  // installed by the daemon's composition root); its failures propagate out
  // of start() before the fork. Without a source, the log's own directory.
  static void setLogDirSource(std::function<std::string()> source);

  // Starts the child. dir: the child changes into it first (empty: stays).
  // separateStderr false: standard error is merged into standard output;
  // true: standard error has its own pipe, which the line reader then
  // reads, and standard output stays free for raw data (readStdout).
  // Throws "outPipe failed", "inPipe failed", "errPipe failed",
  // "fork failed" or "open inStream failed"; once per object (a second call
  // throws "Process::start: already started").
  void start(const std::string& dir = std::string(), bool separateStderr = false);

  // The next output line (nullptr at the end of the output), copied to the
  // output log first. timeoutSeconds <= 0 waits for ever; otherwise throws
  // Exception("timeout") when nothing arrives in time. The text stays valid
  // until the next call. Subclasses override it to parse each line; they
  // call this base version to get the line.
  virtual const char* readLine(int timeoutSeconds);

  // True when readLine can return a line without reading the pipe.
  bool hasLine() const;

  // The server's read ends of the pipes, -1 when absent.
  int stdoutFd() const { return stdout_[0]; }
  int stderrFd() const { return stderr_[0]; }
  int stdinFd() const { return stdin_[1]; }

  // Closes the server's write end of the stdin pipe (end of file for the child).
  void closeStdin();
  // One non-blocking write to the child's standard input; what write returns.
  ssize_t writeStdin(const void* data, size_t length);
  // One non-blocking read of the child's standard output; what read returns.
  ssize_t readStdout(void* buffer, size_t size);
  // Blocks until standard output is readable or standard input writable
  // (closed ends are left out); no time-out.
  void waitIO();

  // start() with merged output, readLine(0) (through the virtual slot)
  // until the end, then getResult().
  int run();

  // Waits for the child and returns its decoded status: the exit status
  // 0..255, 128 when execvp failed, 129 when the directory change failed,
  // 256 when waitpid failed, 257 when stopped, 1000 + signal when killed.
  // -1 for a child never started. Repeated calls return the stored value.
  int getResult();
  // SIGTERM and the end of its standard input; a child that has not ended
  // after the grace time (10 s unless set) gets SIGKILL. Then getResult().
  void terminate();
  void setTerminateGrace(int millis) { terminateGraceMillis_ = millis; }
  // SIGTERM without waiting; when kill fails (a child running under another
  // user id), creates the empty cancel file cancelFilePath(pid), which such
  // a tool watches for.
  void cancel();
  static std::string cancelFilePath(pid_t pid);

  pid_t pid() const { return pid_; }
  int result() const { return result_; }
  bool started() const { return pid_ > 0; }
  bool collected() const { return result_ >= 0; }
  const std::string& program() const { return args_[0]; }
  int argCount() const { return static_cast<int>(args_.size()); }
  const std::string& arg(int index) const { return args_.at(static_cast<size_t>(index)); }
  const std::vector<std::string>& args() const { return args_; }

 protected:
  LineReader* lineReader() { return reader_.get(); }

 private:
  enum class OutputLog { none, serverLog, file };

  void appendArg(const char* text);
  // True once the started child has ended (it is not reaped), false when it
  // still runs after `millis`.
  bool exitsWithin(int millis) const;
  static void closeFd(int& fd);

  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int result_ = -1;
  int stdin_[2] = {-1, -1};
  int stdout_[2] = {-1, -1};
  int stderr_[2] = {-1, -1};
  bool ownStdin_ = false;  // stdin_[0] came from setStdin
  std::unique_ptr<LineReader> reader_;
  OutputLog outputLog_ = OutputLog::none;
  StdioFile outputFile_;
  int terminateGraceMillis_ = 10000;
};

// Splits a configured argument text (mkisofsArgs, cdrecordArgs, ...) at
// blanks and tabs and appends every non-empty piece as it stands (a "%" in
// it reaches the tool unchanged). There is no quoting.
void addArgs(Process& process, const std::string& text);

}  // namespace vd
