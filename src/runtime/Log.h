// The process-wide log: numbered-level lines with time and thread number,
// folding of repeated lines, midnight rotation and the web text extract for
// the support page. Every member may be called from any thread.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace vd {

class Thread;

class Log {
 public:
  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Hot settings, refreshed by the configuration after every reading of the
  // configuration file; read here without a lock.
  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void setSupportForm(bool on) { supportForm_.store(on, std::memory_order_relaxed); }
  bool supportForm() const { return supportForm_.load(std::memory_order_relaxed); }
  void setDebug(const std::string& debug);
  std::string debug() const;
  // Directory of the log file ("logDir"); the file is logDir + "/log".
  void setLogDir(const std::string& dir);
  std::string logPath() const;

  // Cheap pre-checks so callers can skip building text.
  bool wants(int level) const {
    return (supportForm() && level <= 5) || level <= this->level();
  }
  bool traces(const char* tag) const;

  void print(int level, const std::string& text);
  void request(const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // level 3
  void verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // level 4
  void printf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void trace(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void traceText(const char* tag, const std::string& text);
  void markError(const std::string& text);
  std::string takeWebText();

  // Output: standard output, or the log file at logPath().
  void start(bool toStdout);
  void reopen();
  // Tests: send every written line to a stream of their own (not closed).
  void startToStream(FILE* stream);

  // Clock seam for tests of the midnight rotation: seconds since the epoch.
  void setClock(std::function<long()> clock);
  // Tests: close the output and forget the repeat, rotation and web text
  // state (settings and the clock stay).
  void resetForTest();

 private:
  void addWebLine(const std::string& line, const std::string& message);
  struct State;
  State* s_;
  std::atomic<int> level_{0};
  std::atomic<bool> supportForm_{false};
};

extern Log log;

}  // namespace vd
