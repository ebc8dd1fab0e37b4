// The process-wide log: numbered-level lines with time and thread number,
// folding of repeated lines, midnight rotation and the web text extract for
// the support page. Every member may be called from any thread.
//
// Call sites use the macros at the end of this file: they test the level
// (or the trace tag) before the text or the printf arguments are evaluated,
// so a line below the active level costs two relaxed atomic loads and no
// lock, allocation or formatting.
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
  // The "debug" setting: trace tags to log at any level. Readers of
  // traces() take no lock: each new text is published whole through an
  // atomic pointer, and replaced texts are kept (they are few, since a
  // text is only replaced when it changes).
  void setDebug(const std::string& debug);
  std::string debug() const;
  // Directory of the log file ("logDir"); the file is logDir + "/log".
  void setLogDir(const std::string& dir);
  std::string logPath() const;

  // Cheap pre-checks so callers can skip building text; neither locks.
  bool wants(int level) const {
    return level <= this->level() || (level <= 5 && supportForm());
  }
  bool traces(const char* tag) const {
    if (level() >= 9) return true;
    const std::string* debug = debug_.load(std::memory_order_acquire);
    return tag && debug && !debug->empty() && debug->find(tag) != std::string::npos;
  }

  void print(int level, const std::string& text);
  void request(const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // level 3
  void verbose(const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // level 4
  void printf(int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void trace(const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void traceText(const char* tag, const std::string& text);
  void markError(const std::string& text);
  std::string takeWebText();

  // Output: standard output, or the log file at logPath().
  // Lines to standard output or a test stream are flushed one by one
  // (somebody watches them); lines to the log file are buffered and flushed
  // at the latest kFlushMillis after they were logged, by a flusher thread
  // that start() runs, and whenever the file is closed: at reopen(), at
  // the midnight rotation, at flush() and when the log is destroyed.
  void start(bool toStdout);
  // SIGHUP: closes (and so flushes) the log file and opens logPath() anew.
  // When that (or the midnight rotation) cannot open the file, lines are
  // dropped until a later reopen() opens it: every reopen of a log started
  // to its file tries again.
  void reopen();
  // Writes buffered lines to the file now.
  void flush();
  static constexpr int kFlushMillis = 1000;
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
  void startFlusher();
  State* s_;
  std::atomic<const std::string*> debug_{nullptr};
  std::atomic<int> level_{0};
  std::atomic<bool> supportForm_{false};
};

extern Log log;

}  // namespace vd

// The filtered calls. Each evaluates its level or tag once, and its text or
// arguments only when the line will be written.
//   VD_LOG(level, text)          text: a std::string or a C string
//   VD_LOGF(level, fmt, ...)     printf-style, at most 1023 bytes
//   VD_TRACE(tag, fmt, ...)      when tag is in "debug" (or level >= 9)
//   VD_TRACE_TEXT(tag, text)     the same with a ready text
#define VD_LOG(level, text)                                       \
  do {                                                            \
    const int vdLogLevel_ = (level);                              \
    if (::vd::log.wants(vdLogLevel_)) ::vd::log.print(vdLogLevel_, (text)); \
  } while (0)
#define VD_LOGF(level, ...)                                       \
  do {                                                            \
    const int vdLogLevel_ = (level);                              \
    if (::vd::log.wants(vdLogLevel_)) ::vd::log.printf(vdLogLevel_, __VA_ARGS__); \
  } while (0)
#define VD_TRACE(tag, ...)                                        \
  do {                                                            \
    const char* const vdLogTag_ = (tag);                          \
    if (::vd::log.traces(vdLogTag_)) ::vd::log.trace(vdLogTag_, __VA_ARGS__); \
  } while (0)
#define VD_TRACE_TEXT(tag, text)                                  \
  do {                                                            \
    const char* const vdLogTag_ = (tag);                          \
    if (::vd::log.traces(vdLogTag_)) ::vd::log.traceText(vdLogTag_, (text)); \
  } while (0)
