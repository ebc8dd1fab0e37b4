// The one output loop of the drivers, against small shell children.
#include "proc/OutputPoll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

std::unique_ptr<Process> shell(const std::string& script, bool separateStderr = false) {
  auto p = std::make_unique<Process>("/bin/sh");
  p->addArg("-c");
  p->addArg(script);
  p->start(std::string(), separateStderr);
  return p;
}

OutputSource linesOf(Process& p, Lines& into, bool ends) {
  OutputSource s;
  s.process = &p;
  s.onLine = [&into](const char* line) { into.emplace_back(line); };
  s.ends = ends;
  return s;
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

// A tool's lines beside a second tool's messages: every line of both
// arrives, and the end of the main tool ends the poll although the
// other still runs.
TEST(OutputPoll, MainToolEndsThePollBesideASecondTool) {
  auto image = shell("echo m1 >&2; echo m2 >&2; exec sleep 30", true);
  auto writer = shell("sleep 0.3; echo a1; echo a2; echo a3");
  Lines messages, output;
  const auto start = Clock::now();
  PollTimes times;
  times.timeoutSeconds = [] { return 10; };
  pollOutputs({linesOf(*image, messages, false), linesOf(*writer, output, true)}, times);
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(output, (Lines{"a1", "a2", "a3"}));
  EXPECT_EQ(messages, (Lines{"m1", "m2"}));
}

// A source left out of the waits is not read, whatever it prints.
TEST(OutputPoll, UnwatchedSourceIsNotRead) {
  auto image = shell("echo m1 >&2; exec sleep 30", true);
  auto writer = shell("sleep 0.3; echo a1");
  Lines messages, output;
  OutputSource quiet = linesOf(*image, messages, false);
  quiet.watched = [] { return false; };
  pollOutputs({quiet, linesOf(*writer, output, true)}, PollTimes{});
  EXPECT_EQ(output, Lines{"a1"});
  EXPECT_TRUE(messages.empty());
}

// A silence reaches onSilence after the time-out, in both waits: the
// single tool's line reader (also inside an unfinished line) and the
// poll over several outputs. What onSilence throws ends the poll.
TEST(OutputPoll, SilenceEndsThePollWhenOnSilenceThrows) {
  struct Case {
    const char* name;
    const char* script;
    bool withSecondTool;
    Lines lines;
  } cases[] = {
      {"one tool, silent", "echo started; exec sleep 30", false, {"started"}},
      // the unfinished line comes in a read of its own
      {"one tool, silent inside a line", "echo started; sleep 0.3; printf part; exec sleep 30",
       false, {"started"}},
      {"two tools, both silent", "echo started; exec sleep 30", true, {"started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tool = shell(c.script);
    auto other = shell("exec sleep 30", true);
    Lines lines, otherLines;
    std::vector<OutputSource> sources{linesOf(*tool, lines, true)};
    if (c.withSecondTool) sources.push_back(linesOf(*other, otherLines, false));
    PollTimes times;
    times.timeoutSeconds = [] { return 1; };
    int silences = 0;
    times.onSilence = [&](bool pollFailed) {
      EXPECT_FALSE(pollFailed);
      if (++silences == 2) throw Exception("quiet");
    };
    const auto start = Clock::now();
    EXPECT_EQ(thrown([&] { pollOutputs(sources, times); }), "quiet");
    const double took = secondsSince(start);
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 10.0);
    EXPECT_EQ(lines, c.lines);
  }
}

// A silence that onSilence waits out goes on reading; output resets
// nothing of its own but calls onWake.
TEST(OutputPoll, WaitedOutSilenceGoesOnReading) {
  auto tool = shell("sleep 1.5; echo late");
  auto other = shell("exit 0", true);
  Lines lines, otherLines;
  int silences = 0, wakes = 0;
  PollTimes times;
  times.timeoutSeconds = [] { return 1; };
  times.onSilence = [&](bool) { ++silences; };
  times.onWake = [&] { ++wakes; };
  pollOutputs({linesOf(*other, otherLines, false), linesOf(*tool, lines, true)}, times);
  EXPECT_EQ(lines, Lines{"late"});
  EXPECT_GE(silences, 1);
  EXPECT_GE(wakes, 1);
}

// Raw standard output beside the messages on standard error: the data
// source reads the bytes itself, and its end ends the poll.
TEST(OutputPoll, DataBesideMessages) {
  auto image = shell("printf 'abc'; echo ' 10.00% done' >&2; sleep 0.2; printf 'defg'", true);
  std::string data;
  Lines messages;
  int waits = 0;
  OutputSource raw;
  raw.process = image.get();
  raw.onData = [&] {
    char buffer[16];
    ssize_t n = image->readStdout(buffer, sizeof buffer);
    if (n < 0) return true;
    if (n == 0) return false;
    data.append(buffer, static_cast<size_t>(n));
    return true;
  };
  raw.ends = true;
  PollTimes times;
  times.timeoutSeconds = [] { return 10; };
  times.beforeWait = [&] { ++waits; };
  pollOutputs({raw, linesOf(*image, messages, false)}, times);
  EXPECT_EQ(data, "abcdefg");
  EXPECT_EQ(messages, Lines{" 10.00% done"});
  EXPECT_GE(waits, 2);
}

// What a line handler throws ends the poll unchanged, in both waits.
TEST(OutputPoll, HandlerFailurePropagates) {
  for (bool twoTools : {false, true}) {
    SCOPED_TRACE(twoTools);
    auto tool = shell("echo one; echo two; exec sleep 30");
    auto other = shell("exec sleep 30", true);
    Lines lines;
    OutputSource main = linesOf(*tool, lines, true);
    main.onLine = [&](const char* line) {
      lines.emplace_back(line);
      throw Exception("stop at " + lines.back());
    };
    Lines otherLines;
    std::vector<OutputSource> sources{main};
    if (twoTools) sources.push_back(linesOf(*other, otherLines, false));
    PollTimes times;
    times.timeoutSeconds = [] { return 10; };
    EXPECT_EQ(thrown([&] { pollOutputs(sources, times); }), "stop at one");
  }
}

}  // namespace
}  // namespace vd
