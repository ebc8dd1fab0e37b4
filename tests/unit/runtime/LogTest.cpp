/*
 * These tests drive the daemon's log through its public calls and compare what reaches a stream,
 * the log file or the web text with exact expected text. The fixture gives each test its own log,
 * a temporary directory and a clock that reads a member, so a test moves time by assigning to it.
 * Derived fixtures add a log file that crosses midnight, and a web text filled with numbered
 * lines. A test sets the level and any support form first, then starts an output, then prints; a
 * line printed before an output is started is lost. The macro test alone uses the global log and
 * puts its settings back itself.
 */
#include "runtime/Log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Thread.h"
#include "TestSupport.h"

namespace {

// 2026-12-20 09:30:12 UTC
constexpr long kMorning = 1797759012L;

using vdtest::readFile;

// getline drops each line feed and yields nothing after the last one, so "a\nb\n" gives two lines,
// not three. Tests that count lines rely on this.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) lines.push_back(line);
  return lines;
}

// Builds the prefix expected on lines logged from the main thread, whose number is the process id:
// time 093012, process 42 and level 3 give "093012 T00042 L3 ". Lines from other threads need a
// different expectation.
std::string pidPrefix(const char* time, int level) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%s T%05d L%d ", time, static_cast<int>(getpid()), level);
  return buffer;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected times are written in UTC, so the zone is fixed before anything is logged; tzset
    // makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/logtestXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The lambda reads now_ at each call, so assigning to now_ is enough to change the time of the
    // next line.
    log_.setClock([this] { return now_; });
    log_.setLogDir(dir_);
  }
  void TearDown() override {
    log_.resetForTest();
    ASSERT_TRUE(vdtest::removeTree(dir_));
  }
  // Lines go to a file of the test, read back by contents().
  void startToStream() {
    stream_ = fopen((dir_ + "/stream").c_str(), "w+");
    ASSERT_NE(nullptr, stream_);
    log_.startToStream(stream_);
  }
  std::string contents() {
    // The file is read back by its path, apart from stream_, so text still in the stdio buffer has
    // to be pushed out first. Needs startToStream() to have run.
    fflush(stream_);
    return readFile(dir_ + "/stream");
  }

  vd::Log log_;
  std::string dir_;
  long now_ = kMorning;
  FILE* stream_ = nullptr;
};

TEST_F(LogTest, LineHasTimeThreadAndLevelPrefix) {
  log_.setLevel(3);
  startToStream();
  log_.print(3, "hello world");
  EXPECT_EQ(pidPrefix("093012", 3) + "hello world\n", contents());
}

TEST_F(LogTest, MainThreadNumberIsProcessId) {
  EXPECT_EQ(static_cast<int>(getpid()), vd::Thread::currentNumber());
}

TEST_F(LogTest, LineFeedsBecomeBreaks) {
  log_.setLevel(1);
  startToStream();
  // The closing line feed of the text becomes a break as well; the line feed that ends the log
  // line is added after it.
  log_.print(1, "one\ntwo\n");
  EXPECT_EQ(pidPrefix("093012", 1) + "one<br>two<br>\n", contents());
}

TEST_F(LogTest, RepeatedLinesAreFolded) {
  log_.setLevel(3);
  startToStream();
  for (int i = 0; i < 5; ++i) log_.print(3, "same");
  // Only the first of the five is out so far. The other four are just counted, and the count is
  // written, without a prefix, when a different line arrives.
  EXPECT_EQ(1u, splitLines(contents()).size());
  log_.print(3, "other");
  std::vector<std::string> lines = splitLines(contents());
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ(pidPrefix("093012", 3) + "same", lines[0]);
  EXPECT_EQ("repeated 4 times", lines[1]);
  EXPECT_EQ(pidPrefix("093012", 3) + "other", lines[2]);
}

TEST_F(LogTest, FoldedLinesAboveTheLevelStaySilent) {
  log_.setLevel(1);
  log_.setSupportForm(true);  // level 4 is handled for the web text only
  startToStream();
  // The second "quiet" is folded, but its count must not show up in the stream when "loud" ends
  // the run, because the repeated line was never written there.
  log_.print(4, "quiet");
  log_.print(4, "quiet");
  log_.print(1, "loud");
  EXPECT_EQ(pidPrefix("093012", 1) + "loud\n", contents());
}

TEST_F(LogTest, LevelFilterWithSupportForm) {
  log_.setLevel(1);
  log_.setSupportForm(true);
  startToStream();
  // With level 1 and the support form on, level 4 reaches the web text but not the stream, and
  // level 6 reaches neither.
  log_.print(4, "for the support form");
  log_.print(6, "never");
  EXPECT_EQ("", contents());
  std::string web = log_.takeWebText();
  EXPECT_NE(std::string::npos, web.find(" L4 for the support form\n"));
  EXPECT_EQ(std::string::npos, web.find("never"));

  log_.setSupportForm(false);
  log_.print(4, "dropped");
  EXPECT_EQ(std::string::npos, log_.takeWebText().find("dropped"));
  EXPECT_EQ("", contents());
}

TEST_F(LogTest, LinesWithoutOutputAreDropped) {
  log_.setLevel(5);
  log_.setSupportForm(true);
  // The level and the support form would both let this line through; it is dropped only because no
  // output has been started.
  log_.print(1, "before start");
  EXPECT_EQ("", log_.takeWebText());
}

TEST_F(LogTest, TraceLinesFollowDebugText) {
  log_.setLevel(1);
  startToStream();
  // Level 1 and no debug text yet: this line must leave no trace, so the "started 7" text is
  // absent from the comparison below.
  log_.trace("Process", "started %d", 7);
  log_.setDebug("Server,Process,HTTPServer");
  EXPECT_TRUE(log_.traces("Process"));
  log_.trace("Process", "started %d", 8);
  log_.traceText("Thread", "not in debug");
  EXPECT_EQ(pidPrefix("093012", 1) + "Process started 8\n", contents());

  log_.setDebug("");
  // With an empty debug text, level 9 alone lets every tag through, here "Thread", which was
  // refused a moment ago.
  log_.setLevel(9);
  log_.traceText("Thread", "all at nine");
  EXPECT_NE(std::string::npos, contents().find(" L9 Thread all at nine\n"));
}

TEST_F(LogTest, FormattedLinesAreCutAt1023Characters) {
  log_.setLevel(4);
  startToStream();
  std::string longText(2000, 'x');
  log_.request("%s", longText.c_str());
  log_.verbose("v%d", 1);
  std::vector<std::string> lines = splitLines(contents());
  ASSERT_EQ(2u, lines.size());
  // The limit counts the formatted text without the prefix: of 2000 characters 1023 remain, and
  // the line still ends properly, so "v1" starts on a line of its own.
  EXPECT_EQ(pidPrefix("093012", 3) + std::string(1023, 'x'), lines[0]);
  EXPECT_EQ(pidPrefix("093012", 4) + "v1", lines[1]);
}

TEST_F(LogTest, MarkErrorAddsMarkerToWebText) {
  log_.setLevel(1);
  log_.setSupportForm(true);
  startToStream();
  log_.markError("burn failed");
  std::string web = log_.takeWebText();
  EXPECT_EQ(pidPrefix("093012", 1) + "burn failed\n--> error\n", web);
}

// --- midnight rotation ---

class LogRotationTest : public LogTest {
 protected:
  std::string path() { return dir_ + "/log"; }
  // The log file as a reader sees it once the buffered lines are out.
  std::string logFile() {
    log_.flush();
    return readFile(path());
  }
  // Logs one line on each side of midnight and leaves the clock at 00:01:12. Nothing waits for the
  // date to change: the second print is what brings the rotation about, if the level allows one.
  void crossMidnight() {
    now_ = kMorning + 14 * 3600 + 29 * 60;  // 23:59:12 on the 20th
    log_.print(1, "late");
    now_ = kMorning + 14 * 3600 + 31 * 60;  // 00:01:12 on the 21st
    log_.print(1, "early");
  }
};

TEST_F(LogRotationTest, FirstLineAfterMidnightRotatesTheFile) {
  log_.setLevel(2);
  log_.start(false);
  crossMidnight();
  // The name carries the day that ended, the 20th, not the day on which the rotation happens.
  std::string rotated = path() + "-20261220.txt";
  std::vector<std::string> old = splitLines(readFile(rotated));
  ASSERT_EQ(2u, old.size());
  EXPECT_EQ(pidPrefix("235912", 1) + "late", old[0]);
  EXPECT_EQ("End of " + rotated, old[1]);
  EXPECT_EQ(pidPrefix("000112", 1) + "early\n", logFile());
}

TEST_F(LogRotationTest, TakenNamesGetALetter) {
  log_.setLevel(2);
  std::string rotated = path() + "-20261220.txt";
  { std::ofstream(rotated) << "older\n"; }
  { std::ofstream(rotated + "a") << "older a\n"; }
  log_.start(false);
  crossMidnight();
  EXPECT_EQ("older\n", readFile(rotated));
  EXPECT_EQ("older a\n", readFile(rotated + "a"));
  std::string moved = readFile(rotated + "b");
  // The plain name and the one with "a" are taken, so the file moves to "b". Its closing line
  // still names the plain file without the letter, as the line feed straight after the name shows.
  EXPECT_NE(std::string::npos, moved.find("late\nEnd of " + rotated + "\n"));
  EXPECT_EQ(pidPrefix("000112", 1) + "early\n", logFile());
}

TEST_F(LogRotationTest, NoRotationAtLevelOne) {
  log_.setLevel(1);
  log_.start(false);
  crossMidnight();
  struct stat st;
  EXPECT_NE(0, stat((path() + "-20261220.txt").c_str(), &st));
  // Both lines stay in the one file, since rotation needs a level above 1; the other rotation
  // tests therefore set level 2.
  EXPECT_EQ(2u, splitLines(logFile()).size());
}

TEST_F(LogRotationTest, ReopenCreatesAMovedFileAgain) {
  log_.setLevel(1);
  log_.start(false);
  log_.print(1, "first");
  // An open stream follows its file through a rename, so "first" stays in the moved file and only
  // reopen() makes a new one under the old name.
  ASSERT_EQ(0, rename(path().c_str(), (path() + ".old").c_str()));
  log_.reopen();
  log_.print(1, "second");
  EXPECT_EQ(pidPrefix("093012", 1) + "second\n", logFile());
}

TEST_F(LogRotationTest, FailedReopenDropsLinesWithoutTouchingTheOldStream) {
  log_.setLevel(2);
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
  log_.setLogDir(sub);
  log_.start(false);
  now_ = kMorning + 14 * 3600 + 29 * 60;
  log_.print(1, "late");
  // The directory goes away: the rename and the new file both fail.
  ASSERT_EQ(0, unlink((sub + "/log").c_str()));
  ASSERT_EQ(0, rmdir(sub.c_str()));
  now_ = kMorning + 14 * 3600 + 31 * 60;
  log_.print(1, "early");
  log_.print(1, "later");
  log_.reopen();
  log_.print(1, "after reopen");
  struct stat st;
  // Neither the dropped lines nor the reopen may bring the missing folder back.
  EXPECT_NE(0, stat(sub.c_str(), &st));
}

// The log folder refuses the new file for a while (gone, as after a bad
// clean-up): lines are dropped meanwhile, and the first SIGHUP after it is
// back opens the file again, however the file was lost.
TEST_F(LogRotationTest, EveryReopenRetriesAFileThatCouldNotBeOpened) {
  struct Case {
    const char* what;
    bool lostAtMidnight;  // else lost at a SIGHUP
  } cases[] = {{"lost at a SIGHUP", false}, {"lost at the midnight rotation", true}};
  for (const Case& c : cases) {
    // Both cases share one log and one folder name, so each starts with a reset log, the morning
    // time and a freshly made folder.
    log_.resetForTest();
    now_ = kMorning;
    log_.setLevel(2);
    const std::string sub = dir_ + "/sub";
    vdtest::removeTree(sub);
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755)) << c.what;
    log_.setLogDir(sub);
    log_.start(false);
    // "before" has to be logged late on the 20th here, so that the next print falls on a new day
    // and tries to rotate.
    if (c.lostAtMidnight) now_ = kMorning + 14 * 3600 + 29 * 60;
    log_.print(1, "before");
    vdtest::removeTree(sub);
    if (c.lostAtMidnight) {
      now_ = kMorning + 14 * 3600 + 31 * 60;
      log_.print(1, "after midnight");
    } else {
      log_.reopen();
    }
    log_.print(1, "dropped");
    log_.reopen();  // the folder still refuses
    log_.print(1, "dropped too");
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755)) << c.what;
    log_.reopen();
    log_.print(1, "back");
    // Reopening a file that is in place must add to it: the expected text holds "back" from before
    // this call as well as "still there".
    log_.reopen();
    log_.print(1, "still there");
    log_.flush();
    EXPECT_EQ(pidPrefix(c.lostAtMidnight ? "000112" : "093012", 1) + "back\n" +
                  pidPrefix(c.lostAtMidnight ? "000112" : "093012", 1) + "still there\n",
              readFile(sub + "/log"))
        << c.what;
  }
  log_.setLogDir(dir_);
}

TEST_F(LogRotationTest, FileLinesAreBufferedUntilAFlushPoint) {
  log_.setLevel(1);
  log_.start(false);
  log_.print(1, "first");
  EXPECT_EQ("", readFile(path())) << "a file line is not written at once";

  // The flusher writes it within its interval, with nobody logging.
  std::string seen;
  // Sixty polls of a tenth of the interval wait at most about six flush intervals, which leaves
  // room for a slow machine; the loop ends as soon as text appears.
  for (int i = 0; i < 60 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(vd::Log::kFlushMillis / 10));
    seen = readFile(path());
  }
  EXPECT_EQ(pidPrefix("093012", 1) + "first\n", seen);

  // SIGHUP's reopen leaves the moved file complete.
  log_.print(1, "second");
  // "second" may still be buffered at the rename. reopen() has to write it to the old stream
  // before switching, or the moved file would lack it.
  ASSERT_EQ(0, rename(path().c_str(), (path() + ".old").c_str()));
  log_.reopen();
  EXPECT_EQ(pidPrefix("093012", 1) + "first\n" + pidPrefix("093012", 1) + "second\n",
            readFile(path() + ".old"));

  // A log that ends (the daemon's exit) leaves its file complete.
  log_.print(1, "third");
  {
    // The inner block ends this log's life before its file is read, so its destructor alone must
    // write out the buffered line; no flush() is called.
    vd::Log other;
    other.setClock([this] { return now_; });
    other.setLogDir(dir_ + "/other");
    ASSERT_EQ(0, mkdir((dir_ + "/other").c_str(), 0700));
    other.setLevel(1);
    other.start(false);
    other.print(1, "last words");
  }
  EXPECT_EQ(pidPrefix("093012", 1) + "last words\n", readFile(dir_ + "/other/log"));
  EXPECT_EQ(pidPrefix("093012", 1) + "third\n", logFile());
}

// The filtered calls evaluate their text only for a line that is written.
TEST(LogMacros, TextIsBuiltOnlyForWrittenLines) {
  struct Case {
    const char* what;
    int level;
    bool supportForm;
    const char* debug;
    bool built;
  } cases[] = {
      {"below the level", 4, false, "", false},
      {"at the level", 3, false, "", true},
      {"support form up to five", 5, true, "", true},
      {"support form not beyond five", 6, true, "", false},
      {"trace tag listed", 9, false, "Tag", true},
      {"trace tag not listed", 9, false, "Other", false},
  };
  FILE* sink = tmpfile();
  ASSERT_NE(nullptr, sink);
  // The macros take no log argument, so this test works on the global log instead of one of its
  // own.
  vd::log.startToStream(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vd::log.setLevel(3);
    vd::log.setSupportForm(c.supportForm);
    vd::log.setDebug(c.debug);
    int evaluated = 0;
    auto text = [&] {
      ++evaluated;
      return std::string("text");
    };
    // Level 9 in the table marks the trace cases, which are decided by the tag; the log itself
    // stays at level 3 throughout.
    if (c.level == 9) {
      VD_TRACE("Tag", "%s", text().c_str());
      VD_TRACE_TEXT("Tag", text());
    } else {
      VD_LOG(c.level, text());
      VD_LOGF(c.level, "%s", text().c_str());
    }
    // Each case runs two macros on the same text, so it is evaluated twice when lines are written
    // and not at all otherwise.
    EXPECT_EQ(c.built ? 2 : 0, evaluated);
  }
  vd::log.setSupportForm(false);
  vd::log.setDebug("");
  // The log has to let go of the sink before it is closed, as the global log lives on after this
  // test.
  vd::log.startToStream(nullptr);
  fclose(sink);
}

TEST(LogDebugText, TracesFollowEveryChangeWhileOthersRead) {
  vd::Log l;
  l.setLevel(1);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) (void)l.traces("Process");
  });
  for (int i = 0; i < 200; ++i) {
    // Odd rounds list "Process" and even ones do not, so each change must be visible to the
    // calling thread at once while the reader keeps asking.
    const std::string text = i % 2 ? "Server,Process" : "Server";
    l.setDebug(text);
    EXPECT_EQ(text, l.debug());
    EXPECT_EQ(i % 2 == 1, l.traces("Process"));
    EXPECT_TRUE(l.traces("Server"));
  }
  l.setDebug("");
  EXPECT_FALSE(l.traces("Server"));
  // An empty debug text holds no tags, and must not match an empty tag either.
  EXPECT_FALSE(l.traces(""));
  stop = true;
  reader.join();
}

TEST_F(LogTest, LinesOfManyThreadsDoNotInterleave) {
  log_.setLevel(2);
  startToStream();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 300; ++i) log_.printf(2, "thread %d line %d", t, i);
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = splitLines(contents());
  ASSERT_EQ(1200u, lines.size());
  std::vector<int> next(4, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    // These are plain std::thread threads, which log as number 0. sscanf returns 2 only if the
    // whole prefix and wording match up to both numbers, so a line broken into by another thread
    // fails here.
    ASSERT_EQ(2, sscanf(line.c_str(), "093012 T00000 L2 thread %d line %d", &t, &i)) << line;
    ASSERT_TRUE(t >= 0 && t < 4);
    // Lines of different threads may mix in any order, but those of one thread must count up from
    // 0 without a gap.
    EXPECT_EQ(next[t]++, i);
  }
}

// --- web text ---

class WebTextTest : public LogTest {
 protected:
  void SetUp() override {
    // The base fixture must run first: it makes the directory in which startToStream() opens its
    // file.
    LogTest::SetUp();
    log_.setLevel(1);
    log_.setSupportForm(true);
    startToStream();
  }
  void lines(int from, int to) {
    // Level 5 is above the log level of 1, so these lines go to the web text only, and the numbers
    // keep them from being folded as repeats.
    for (int i = from; i <= to; ++i) log_.print(5, "line " + std::to_string(i));
  }
  static std::string expected(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i) text += pidPrefix("093012", 5) + "line " + std::to_string(i) + "\n";
    return text;
  }
};

TEST_F(WebTextTest, ThousandthLineCutsBackToHeadMarkerAndLatest400) {
  lines(1, 999);
  std::string before = log_.takeWebText();
  EXPECT_EQ(expected(1, 999), before);
  // takeWebText kept only the head: the first 200 lines.
  lines(1000, 1000);
  EXPECT_EQ(expected(1, 200) + expected(1000, 1000), log_.takeWebText());
}

TEST_F(WebTextTest, CutKeepsHeadAndLastLines) {
  lines(1, 1000);
  EXPECT_EQ(expected(1, 200) + "<-- cut -->\n" + expected(601, 1000), log_.takeWebText());
}

TEST_F(WebTextTest, SecondCutLeavesOneMarker) {
  lines(1, 1400);
  EXPECT_EQ(expected(1, 200) + "<-- cut -->\n" + expected(1001, 1400), log_.takeWebText());
}

TEST_F(WebTextTest, WaitingForRequestEndsTheHead) {
  lines(1, 3);
  log_.print(5, "waiting for request...");
  // Line 4 is web line 201, line 403 web line 600 (cut end), line 803 web
  // line 1000 (cut).
  lines(4, 1000);
  std::string head = expected(1, 3) + pidPrefix("093012", 5) + "waiting for request...\n";
  EXPECT_EQ(head + "<-- cut -->\n" + expected(404, 1000), log_.takeWebText());
  EXPECT_EQ(head, log_.takeWebText());
}

}  // namespace
