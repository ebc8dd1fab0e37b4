// Small helpers shared by the tool drivers: formatting with fixed formats,
// the settings every writing tool reads the same way, and the drives the
// context's leases hold.
#pragma once

#include <string>

#include "burn/BurnContext.h"
#include "config/Config.h"
#include "status/WriterStatus.h"

namespace vd::driver {

// printf into a std::string; only ever called with a literal format.
std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A write with the laser off: asked for by the session or forced by the
// `laser` setting.
bool laserOff(const BurnContext& ctx);
// The speed of a write: the session's when it is 1 or more, else the
// `defaultSpeed` setting.
int writeSpeed(const BurnContext& ctx);
// The `gracetime` setting when it differs from its default, else -1.
int gracetimeArgument(const Config& cfg);

// The writer the context's lease holds, its index and its entry in the
// context's writer table; throws "Internal error: Has no writer".
struct HeldWriter {
  WriterStatus& status;
  int index;
  const Config& config;
  const WriterEntry& entry() const { return config.writers[static_cast<size_t>(index)]; }
};
HeldWriter heldWriter(const BurnContext& ctx);
// The index of the reader the context's lease holds (a copy); throws
// "Internal error: Has no reader".
int heldReader(const BurnContext& ctx);
// A write starts on the held writer: its start time is now, the status
// pages show it writing, and `logText` goes to the log at level 4.
HeldWriter startWriting(const BurnContext& ctx, const char* logText);

// A tool starts to work on the writer: the FIFO counts as full, no progress
// yet, and the status pages show the activity.
void startActivity(WriterStatus& writer, Activity activity);

// How long a writing tool may stay silent before it counts as hung and is
// stopped: `normalSeconds`, or the process-wide limit when that is lower
// (0, the default: no such limit). Any thread.
int silenceLimit(int normalSeconds);
void setSilenceLimit(int seconds);

// Seconds since the epoch.
long nowSeconds();

// Reads a leading decimal integer (leading white space allowed, optional
// sign). Returns the position after it, or npos when there is none.
size_t leadingInteger(const char* line, long* value);

}  // namespace vd::driver
