// Reading the outputs of running tools: the one loop every tool driver
// runs, whether it follows one tool's lines or a tool's lines beside a
// second tool's messages or raw image data.
//
// Each source is one output of a started Process: its line output (the
// merged output, or standard error when it was started with a separate
// standard error) or its raw standard output. The sources are handled in
// the order given; the poll ends when a source marked `ends` reaches its
// end (a line source whose readLine returns null, a data source whose
// onData returns false). Callbacks run on the calling thread; what they
// throw ends the poll and propagates.
#pragma once

#include <functional>
#include <vector>

#include "proc/Process.h"

namespace vd {

struct OutputSource {
  Process* process = nullptr;
  // Line output: called with every line (Process::readLine, so a subclass
  // parses it first). Lines of a source are read while hasLine reports one
  // buffered; its end leaves the source out of later waits.
  std::function<void(const char* line)> onLine;
  // Raw standard output, used when onLine is empty: called when it is
  // readable; reads it and returns false at its end.
  std::function<bool()> onData;
  // Asked before every wait; false leaves the source out of that wait.
  // Empty: always watched.
  std::function<bool()> watched;
  bool ends = false;  // its end ends the poll
};

struct PollTimes {
  // The longest silence in seconds, asked before every wait; <= 0 waits
  // for ever.
  std::function<int()> timeoutSeconds;
  // A wait ended without output (pollFailed: the wait itself failed). It
  // throws to end the poll or returns to wait again. Empty: the silence is
  // waited out again.
  std::function<void(bool pollFailed)> onSilence;
  // Runs before every wait that may block (not when lines are buffered).
  std::function<void()> beforeWait;
  // Runs after every wait that found output, before the output is read.
  std::function<void()> onWake;
};

// Runs until an `ends` source has ended. With a single line source the
// wait is its line reader's own (readLine with the time-out, so a silence
// counts from the last byte, also within a line; only its "timeout" is a
// silence, other failures of the read propagate). With several sources,
// or a data source, one poll over all watched descriptors; lines are then
// read with readLine(0).
void pollOutputs(const std::vector<OutputSource>& sources, const PollTimes& times);

// The common case: the line output of one tool to its end, a silence of
// timeoutSeconds (<= 0: none) passed to onSilence.
void readLines(Process& tool, int timeoutSeconds, const std::function<void(const char*)>& onLine,
               const std::function<void(bool pollFailed)>& onSilence = {});

}  // namespace vd
