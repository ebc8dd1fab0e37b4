/*
 * Multiplexes the outputs of running tools and passes lines or raw data to callbacks. Each round
 * asks which sources are watched, then either serves lines already buffered or polls the
 * descriptors, and reads the ready sources in order. A lone line source skips these rounds and
 * blocks in its own reader. A source needs its process set, and onData where onLine is empty.
 */
#include "proc/OutputPoll.h"

#include <cerrno>

#include "runtime/Exception.h"
#include "runtime/FdWait.h"

namespace vd {

namespace {

int timeoutOf(const PollTimes& times) { return times.timeoutSeconds ? times.timeoutSeconds() : 0; }

void silence(const PollTimes& times, bool pollFailed) {
  if (times.onSilence) times.onSilence(pollFailed);
}

// One line source alone: the line reader waits itself.
void readSingle(const OutputSource& source, const PollTimes& times) {
  for (;;) {
    const char* line = nullptr;
    try {
      line = source.process->readLine(timeoutOf(times));
    } catch (const Exception& e) {
      // Only the message tells a silence from a real failure, so this text must match what the
      // line reader throws.
      if (e.message() != "timeout") throw;
      silence(times, false);
      continue;
    }
    if (!line) return;
    source.onLine(line);
  }
}

// A separate standard error, where there is one, carries the lines; otherwise they come from
// standard output.
int lineFd(const Process& p) { return p.stderrFd() >= 0 ? p.stderrFd() : p.stdoutFd(); }

}  // namespace

void pollOutputs(const std::vector<OutputSource>& sources, const PollTimes& times) {
  if (sources.size() == 1 && sources[0].onLine) {
    readSingle(sources[0], times);
    return;
  }
  std::vector<bool> open(sources.size(), true);
  std::vector<struct pollfd> fds(sources.size());
  std::vector<int> slot(sources.size());
  for (;;) {
    std::vector<bool> watched(sources.size());
    bool buffered = false;
    for (size_t i = 0; i < sources.size(); ++i) {
      watched[i] = open[i] && (!sources[i].watched || sources[i].watched());
      // poll() cannot see bytes the reader has already taken, so waiting now could hold back a
      // finished line.
      if (watched[i] && sources[i].onLine && sources[i].process->hasLine()) buffered = true;
    }
    std::vector<bool> ready(sources.size(), false);
    if (buffered) {
      // Lines already read ahead are handled before anything new is read.
      for (size_t i = 0; i < sources.size(); ++i)
        ready[i] = watched[i] && sources[i].onLine && sources[i].process->hasLine();
    } else {
      if (times.beforeWait) times.beforeWait();
      size_t count = 0;
      for (size_t i = 0; i < sources.size(); ++i) {
        // Unwatched sources get no poll entry: with only sources 0 and 2 of three watched, slot
        // becomes 0, -1, 1 and count 2.
        slot[i] = -1;
        if (!watched[i]) continue;
        const Process& p = *sources[i].process;
        fds[count].fd = sources[i].onLine ? lineFd(p) : p.stdoutFd();
        fds[count].events = POLLIN;
        fds[count].revents = 0;
        slot[i] = static_cast<int>(count++);
      }
      const int seconds = timeoutOf(times);
      const int n = pollFds(fds.data(), count, seconds > 0 ? secondsAsMillis(seconds) : -1);
      // An interrupted wait is no silence; the round starts over with a fresh time limit.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        silence(times, n < 0);
        continue;
      }
      for (size_t i = 0; i < sources.size(); ++i)
        ready[i] = slot[i] >= 0 && isReady(fds[static_cast<size_t>(slot[i])]);
    }
    if (times.onWake) times.onWake();
    for (size_t i = 0; i < sources.size(); ++i) {
      if (!ready[i]) continue;
      const OutputSource& source = sources[i];
      bool ended = false;
      if (source.onLine) {
        // Reads before asking hasLine, since readiness may mean only part of a line or the end of
        // the output.
        do {
          const char* line = source.process->readLine(0);
          if (!line) {
            ended = true;
            break;
          }
          source.onLine(line);
        } while (source.process->hasLine());
      } else {
        ended = !source.onData();
      }
      if (ended) {
        // A descriptor at its end stays readable, so polling it again would spin.
        open[i] = false;
        // Later sources that are ready in this round are not read.
        if (source.ends) return;
      }
    }
  }
}

void readLines(Process& tool, int timeoutSeconds, const std::function<void(const char*)>& onLine,
               const std::function<void(bool pollFailed)>& onSilence) {
  OutputSource source;
  source.process = &tool;
  source.onLine = onLine;
  source.ends = true;
  PollTimes times;
  times.timeoutSeconds = [timeoutSeconds] { return timeoutSeconds; };
  times.onSilence = onSilence;
  pollOutputs({source}, times);
}

}  // namespace vd
