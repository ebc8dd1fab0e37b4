/*
 * Gives the tool drivers their common ground: settings merged from the job's options and the
 * configuration, checked access to the leased drives, and small text and time helpers. heldWriter
 * checks the lease, and startWriting builds on it before it marks the record as writing. The only
 * state kept here is the process-wide silence limit, an atomic that threads can read and set
 * without a lock.
 */
#include "burn/DriverUtil.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "runtime/Exception.h"
#include "runtime/Log.h"

namespace vd::driver {

std::string strf(const char* format, ...) {
  char buffer[8192];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  // vsnprintf returns the length the whole text needs, so a longer text is cut to the 8191
  // characters that fit before the terminating NUL.
  return std::string(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n)
                                                                      : sizeof buffer - 1);
}

bool laserOff(const BurnContext& ctx) { return ctx.options.laserOff || !ctx.config.laser; }

int writeSpeed(const BurnContext& ctx) {
  if (ctx.options.speed >= 1) return ctx.options.speed;
  return ctx.config.getActiveInt("defaultSpeed");
}

int gracetimeArgument(const Config& cfg) {
  int value = cfg.getActiveInt("gracetime");
  // Starts out equal to the value, so a default that is not an int also ends in -1.
  int standard = value;
  const int index = cfg.getItemIndex("gracetime");
  {
    std::shared_lock<std::shared_mutex> guard(cfg.registryLock());
    const Value& v = cfg.item(index).defaultValue;
    if (const int* i = std::get_if<int>(&v)) standard = *i;
  }
  return value != standard ? value : -1;
}

HeldWriter heldWriter(const BurnContext& ctx) {
  if (!ctx.writer || !ctx.writer->held()) throw Exception("Internal error: Has no writer");
  return HeldWriter{ctx.writer->status(), ctx.writer->index(), ctx.config};
}

int heldReader(const BurnContext& ctx) {
  if (!ctx.reader || !ctx.reader->held()) throw Exception("Internal error: Has no reader");
  return ctx.reader->index();
}

HeldWriter startWriting(const BurnContext& ctx, const char* logText) {
  HeldWriter held = heldWriter(ctx);
  held.status.writingStart = nowSeconds();
  startActivity(held.status, kWriting);
  VD_LOG(4, logText);
  return held;
}

namespace {
std::atomic<int> processSilenceLimit{0};
}  // namespace

int silenceLimit(int normalSeconds) {
  int limit = processSilenceLimit.load();
  // With a limit of 30, a normal 120 becomes 30 and a normal 20 stays 20.
  return limit > 0 && limit < normalSeconds ? limit : normalSeconds;
}

void setSilenceLimit(int seconds) { processSilenceLimit.store(seconds > 0 ? seconds : 0); }

long nowSeconds() { return static_cast<long>(time(nullptr)); }

// For " -12,5" it stores -12 and returns 4, the position of the comma. When there is no number,
// *value is left untouched.
size_t leadingInteger(const char* line, long* value) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') ++p;
  const char* start = p;
  if (*p == '-' || *p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return std::string::npos;
  char* end = nullptr;
  *value = strtol(start, &end, 10);
  return static_cast<size_t>(end - line);
}

void startActivity(WriterStatus& writer, Activity activity) {
  writer.fifoLevel = 100;
  writer.percentDone = 0;
  writer.activity = activity;
}

}  // namespace vd::driver
