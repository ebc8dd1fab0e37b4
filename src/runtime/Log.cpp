#include "runtime/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/Text.h"
#include "runtime/Thread.h"

namespace vd {

namespace {

constexpr int kReady = 2411;
constexpr size_t kWebChunk = 8192;
const char kCutMarker[] = "<-- cut -->\n";
const char kHeadEndLine[] = "waiting for request...";

// Set while the calling thread is inside the log, so that a line logged from
// within the log (for instance by a destructor it runs) is dropped instead of
// locking against itself.
thread_local bool tlInsideLog = false;

enum class Output { None, Stdout, File, Stream };


}  // namespace

struct Log::State {
  std::mutex lock;
  int repeatCount = 0;
  std::string lastLine;
  int lastLevel = 0;
  int lastHour = 0;
  FILE* file = nullptr;
  Output output = Output::None;
  // The log was started to its file: a reopen tries the file again even
  // when an earlier reopen or the rotation could not open it.
  bool toFile = false;
  std::string webText;
  size_t headEnd = 0;
  size_t cutEnd = 0;
  int webLineCount = 0;
  std::atomic<int> ready{0};

  // The flusher of the log file (under lock): it writes what print() left
  // in the file's buffer (dirty) within kFlushMillis.
  std::thread flusher;
  pid_t flusherPid = 0;
  std::condition_variable flusherWake;
  bool stopFlusher = false;
  bool dirty = false;

  // Text settings, each behind its own small lock.
  mutable std::mutex settingsLock;
  // Every "debug" text published so far; the last one is current. They
  // stay allocated because traces() may still be reading an older one.
  std::vector<std::unique_ptr<const std::string>> debugTexts;
  std::string logDir = "/var/log/VIDivovad";
  std::function<long()> clock;

  void closeFile() {
    if (file && output == Output::File) fclose(file);
    file = nullptr;
    output = Output::None;
    dirty = false;
  }
};

Log log;

Log::Log() : s_(new State) {
  s_->webText.reserve(kWebChunk);
  s_->ready = kReady;
}

Log::~Log() {
  // Detached threads may still log while the process exits, so the state of
  // the process-wide log is kept; it only stops taking lines and closes its
  // file. A log of its own (a test's) is gone with its owner.
  {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->stopFlusher = true;
  }
  s_->flusherWake.notify_all();
  if (s_->flusher.joinable()) {
    // Only the process that started the flusher has it.
    if (s_->flusherPid == ::getpid())
      s_->flusher.join();
    else
      s_->flusher.detach();
  }
  {
    std::lock_guard<std::mutex> g(s_->lock);
    s_->ready = 0;
    if (s_->file) fflush(s_->file);
    s_->closeFile();
  }
  if (this != &log) {
    delete s_;
    s_ = nullptr;
  }
}

void Log::setDebug(const std::string& debug) {
  std::lock_guard<std::mutex> g(s_->settingsLock);
  const std::string* current = debug_.load(std::memory_order_relaxed);
  if (current ? *current == debug : debug.empty()) return;
  s_->debugTexts.push_back(std::make_unique<const std::string>(debug));
  debug_.store(s_->debugTexts.back().get(), std::memory_order_release);
}

std::string Log::debug() const {
  const std::string* current = debug_.load(std::memory_order_acquire);
  return current ? *current : std::string();
}

void Log::setLogDir(const std::string& dir) {
  std::lock_guard<std::mutex> g(s_->settingsLock);
  s_->logDir = dir;
}

std::string Log::logPath() const {
  std::lock_guard<std::mutex> g(s_->settingsLock);
  return pathJoin(s_->logDir, "log");
}

void Log::setClock(std::function<long()> clock) {
  std::lock_guard<std::mutex> g(s_->settingsLock);
  s_->clock = std::move(clock);
}

void Log::print(int level, const std::string& text) {
  State* s = s_;
  if (!s || s->ready != kReady) return;
  if (!wants(level)) return;
  if (tlInsideLog) return;

  std::string message;
  message.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '\n')
      message += "<br>";
    else
      message += c;
  }
  message += '\n';

  long now;
  {
    std::lock_guard<std::mutex> g(s->settingsLock);
    now = s->clock ? s->clock() : static_cast<long>(::time(nullptr));
  }
  std::string path = logPath();

  std::lock_guard<std::mutex> g(s->lock);
  if (!s->file) return;
  tlInsideLog = true;
  const int active = this->level();

  if (message == s->lastLine) {
    s->repeatCount++;
    s->lastLevel = level;
  } else {
    if (s->repeatCount > 0) {
      if (s->lastLevel <= active)
        fprintf(s->file, "repeated %d times\n", s->repeatCount);
      s->repeatCount = 0;
    }

    // The time of day of now, on the previous day: the date is the one of
    // the day that has just ended when the hour falls back at midnight.
    time_t then = static_cast<time_t>(now - 86400);
    struct tm tmv;
    localtime_r(&then, &tmv);

    if (active >= 2 && tmv.tm_hour < s->lastHour && s->output == Output::File) {
      char date[48];
      snprintf(date, sizeof date, "%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
               tmv.tm_mday);
      std::string rotated = path + "-" + date + ".txt";
      fprintf(s->file, "End of %s\n", rotated.c_str());
      s->closeFile();
      std::string target = rotated;
      if (fileExists(target)) {
        for (char letter = 'a'; letter <= 'z'; ++letter) {
          target = rotated + letter;
          if (!fileExists(target)) break;
        }
      }
      ::rename(path.c_str(), target.c_str());
      FILE* f = fopen(path.c_str(), "a");
      if (f) {
        s->file = f;
        s->output = Output::File;
      }
    }
    s->lastHour = tmv.tm_hour;

    if (s->file) {
      char prefix[96];
      snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", tmv.tm_hour, tmv.tm_min,
               tmv.tm_sec, Thread::currentNumber(), level);
      std::string line = prefix + message;
      if (level <= active) fputs(line.c_str(), s->file);
      if (supportForm()) addWebLine(line, message);
    }
  }

  s->lastLine = message;
  s->lastLevel = level;
  if (s->file) {
    if (s->output == Output::File)
      s->dirty = true;
    else
      fflush(s->file);
  }
  tlInsideLog = false;
}

void Log::addWebLine(const std::string& line, const std::string& message) {
  State* s = s_;
  std::string& w = s->webText;
  if (w.capacity() < w.size() + line.size())
    w.reserve(w.size() + line.size() + kWebChunk);
  w += line;
  s->webLineCount++;
  if (s->webLineCount <= 200) {
    s->headEnd = s->cutEnd = w.size();
    if (startsWith(message, kHeadEndLine)) s->webLineCount = 200;
  }
  if (s->webLineCount == 600) s->cutEnd = w.size();
  if (s->webLineCount == 1000) {
    w.erase(s->headEnd, s->cutEnd - s->headEnd);
    w.insert(s->headEnd, kCutMarker);
    s->cutEnd = w.size();
    s->webLineCount = 600;
  }
}

void Log::request(const char* fmt, ...) {
  if (!wants(3)) return;
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  print(3, buffer);
}

void Log::verbose(const char* fmt, ...) {
  if (!wants(4)) return;
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  print(4, buffer);
}

void Log::printf(int level, const char* fmt, ...) {
  if (!wants(level)) return;
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  print(level, buffer);
}

void Log::trace(const char* tag, const char* fmt, ...) {
  if (!traces(tag)) return;
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  print(level(), std::string(tag) + " " + buffer);
}

void Log::traceText(const char* tag, const std::string& text) {
  if (!traces(tag)) return;
  print(level(), std::string(tag) + " " + text);
}

void Log::markError(const std::string& text) {
  print(1, text);
  State* s = s_;
  if (!s || s->ready != kReady || tlInsideLog) return;
  std::lock_guard<std::mutex> g(s->lock);
  s->webText += "--> error\n";
}

std::string Log::takeWebText() {
  State* s = s_;
  if (!s || tlInsideLog) return "";
  std::lock_guard<std::mutex> g(s->lock);
  std::string copy = s->webText;
  if (s->headEnd < s->webText.size()) s->webText.erase(s->headEnd);
  // What follows the head is gone, so the next cut starts over from it.
  s->cutEnd = s->headEnd;
  if (s->webLineCount > 200) s->webLineCount = 200;
  return copy;
}

void Log::start(bool toStdout) {
  State* s = s_;
  std::string path = logPath();
  std::lock_guard<std::mutex> g(s->lock);
  s->closeFile();
  s->toFile = false;
  if (toStdout) {
    s->file = stdout;
    s->output = Output::Stdout;
    return;
  }
  FILE* f = fopen(path.c_str(), "a");
  if (f) {
    s->file = f;
    s->output = Output::File;
    s->toFile = true;
    startFlusher();
  }
}

void Log::startFlusher() {
  State* s = s_;
  if (s->flusher.joinable()) return;
  s->stopFlusher = false;
  s->flusherPid = ::getpid();
  s->flusher = std::thread([s] {
    std::unique_lock<std::mutex> g(s->lock);
    while (!s->stopFlusher) {
      s->flusherWake.wait_for(g, std::chrono::milliseconds(kFlushMillis));
      if (s->dirty && s->file) fflush(s->file);
      s->dirty = false;
    }
  });
}

void Log::flush() {
  State* s = s_;
  std::lock_guard<std::mutex> g(s->lock);
  if (s->file) fflush(s->file);
  s->dirty = false;
}

void Log::reopen() {
  State* s = s_;
  std::string path = logPath();
  std::lock_guard<std::mutex> g(s->lock);
  // A log that never had its file (standard output, a test stream, a file
  // that could not be opened at start) is left as it is.
  if (!s->toFile) return;
  s->closeFile();
  FILE* f = fopen(path.c_str(), "a");
  if (f) {
    s->file = f;
    s->output = Output::File;
    startFlusher();
  }
}

void Log::startToStream(FILE* stream) {
  State* s = s_;
  std::lock_guard<std::mutex> g(s->lock);
  s->closeFile();
  s->toFile = false;
  s->file = stream;
  s->output = stream ? Output::Stream : Output::None;
}

void Log::resetForTest() {
  State* s = s_;
  std::lock_guard<std::mutex> g(s->lock);
  s->closeFile();
  s->toFile = false;
  s->repeatCount = 0;
  s->lastLine.clear();
  s->lastLevel = 0;
  s->lastHour = 0;
  s->webText.clear();
  s->headEnd = s->cutEnd = 0;
  s->webLineCount = 0;
}

}  // namespace vd
