// Medium inspection before a write and verification after it: short runs
// of cdrecord, of the verify tool and of readcd on the writer held by the
// calling thread, and the tray commands.
#pragma once

#include <functional>
#include <string>

#include "burn/BurnContext.h"
#include "status/WriterStatus.h"

namespace vd {

// What one drive probe (cdrecord -inq -V) found.
struct DriveProbe {
  int result = -1;
  bool unitReady = false;
  bool mediumAbsent = false;
  bool trayClosed = false;
  bool becomingReady = false;
};

// The polling rule of noDisc over a probe, a sleeper and the tray opener
// (so that it can be tested without a drive). 0: a medium is ready; 1: none.
int noDiscPolling(const std::function<DriveProbe()>& probe,
                  const std::function<void(int seconds)>& sleep,
                  const std::function<void()>& eject, bool ejectWhenEmpty);

// "%d,%d" of cdrecord -msinfo.
bool parseMsinfo(const char* line, int* lastStart, int* nextStart);

// What the lines of cdrecord -toc say.
struct TocScan {
  bool blank = true;
  int lastTrackStart = -1;
  int burnFree = -1;  // -1 no "Driver flags" line, else 0 or 1
  void line(const char* text);
};

// The verify progress in percent for a line reporting mb megabytes.
int verifyPercent(long mb, const WriterStatus& writer);

// 0 when a medium is ready in the writer, 1 when there is none; with
// ejectWhenEmpty the tray may be opened to ask for one.
int noDisc(BurnContext& ctx, bool ejectWhenEmpty);
void readATIP(BurnContext& ctx);
void readMultisessionInfo(BurnContext& ctx);
// Sets is-blank (not for DVDs), the BURNFREE flag and the start of the
// last track.
void readTOC(BurnContext& ctx);
void readISOHeader(BurnContext& ctx);
void run_readcd(BurnContext& ctx);
void verify(BurnContext& ctx);
void ejectWriter(BurnContext& ctx);
void ejectReader(BurnContext& ctx);
void loadWriter(BurnContext& ctx);
// Closes the tray of drive `index` of cfg's writer table.
void loadDrive(const Config& cfg, int index);

}  // namespace vd
