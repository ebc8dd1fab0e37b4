/*
 * Feeds chosen bytes through a pipe to a LineReader and checks which lines come out. A carriage
 * return, a line feed or a run of backspaces ends a line, and after backspaces the text they leave
 * over starts the next one. Where the read boundaries matter, the tests control them by the order
 * of writes and reads. Reading to the end needs the write end closed first, since otherwise the
 * reader would wait for more.
 */
#include "proc/LineReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Exception.h"

namespace vd {
namespace {

// A pipe whose read end feeds a LineReader.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    closeWrite();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  void write(const std::string& data) {
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    // The -1 makes a second call do nothing, so the destructor can follow a test that has already
    // closed this end.
    fds[1] = -1;
  }
};

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  while (const char* line = reader.readLine(0)) {
    EXPECT_EQ(static_cast<int>(std::string(line).size()), reader.lineLength());
    // Copied at once, so the collected lines do not depend on the reader's buffer during later
    // calls.
    lines.emplace_back(line);
  }
  // After the end, the end stays.
  EXPECT_EQ(reader.readLine(0), nullptr);
  return lines;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> lines;
};

TEST(LineReader, SplitsAtLfCrAndBackspace) {
  // In the formatting case, the first backspace delivers "* formatting ." and carries "*
  // formatting " over, so "0.0%" completes the second line. Four backspaces then remove just those
  // four characters before "16.7%" arrives.
  const std::vector<Case> cases = {
      {"cr, crlf and a final line without end", "abc\rdef\r\nxyz", {"abc", "def", "xyz"}},
      {"two backspaces remove the carried text", "12\b\b34\n", {"12", "34"}},
      {"backspaces beyond the carried text stop at empty", "a\b\b\bb\n", {"a", "b"}},
      {"one backspace keeps the rest as start of the next line", "abc\bX\n", {"abc", "abX"}},
      {"progress with backspaces yields one line per update",
       "* formatting .\b0.0%\b\b\b\b16.7%\n",
       {"* formatting .", "* formatting 0.0%", "* formatting 16.7%"}},
      {"progress with leading CR",
       "\rTrack 01:    0 of   48 MB written.\rTrack 01:   12 of   48 MB written.\n",
       {"", "Track 01:    0 of   48 MB written.", "Track 01:   12 of   48 MB written."}},
      {"LF right after a line end in the same read is consumed", "a\n\nb\n", {"a", "b"}},
      {"empty output", "", {}},
      {"only a line end", "\n", {""}},
      {"final line after BS carry is not repeated at end of file", "ab\b", {"ab"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.write(c.input);
    // All input is in the pipe before the first read, which the case with two line feeds in the
    // same read relies on.
    pipe.closeWrite();
    LineReader reader(pipe.fds[0]);
    EXPECT_EQ(readAll(reader), c.lines);
  }
}

TEST(LineReader, FullBufferWithoutLineEndIsOneLine) {
  Pipe pipe;
  std::string big(LineReader::kBufferSize, 'a');
  pipe.write(big + "tail\n");
  pipe.closeWrite();
  LineReader reader(pipe.fds[0]);
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{big, "tail"}));
}

TEST(LineReader, CarriedTextNeverOverflowsAndLosesNoByte) {
  // 99 characters survive the backspace; 4096 more bytes without a line end
  // follow. The reader must deliver early, not overflow, and keep every byte.
  Pipe pipe;
  const std::string x(100, 'x'), y(LineReader::kBufferSize, 'y');
  // Writes from its own thread, so a pipe that cannot hold all 4197 bytes does not block the test
  // before reading starts.
  std::thread writer([&] {
    pipe.write(x + "\b" + y);
    pipe.closeWrite();
  });
  LineReader reader(pipe.fds[0]);
  std::vector<std::string> lines = readAll(reader);
  writer.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], x);
  // The 99 carried and 4096 new characters exceed one buffer. Where they are split is left open;
  // only their joined content counts.
  std::string rest;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), static_cast<size_t>(LineReader::kBufferSize));
    rest += lines[i];
  }
  EXPECT_EQ(rest, std::string(99, 'x') + y);
}

TEST(LineReader, LfInALaterReadThanItsCrGivesAnEmptyLine) {
  Pipe pipe;
  LineReader reader(pipe.fds[0]);
  pipe.write("abc\r");
  // Reading here, before the line feed is written, forces the two characters into separate reads.
  ASSERT_STREQ(reader.readLine(0), "abc");
  pipe.write("\ndef\n");
  pipe.closeWrite();
  EXPECT_EQ(readAll(reader), (std::vector<std::string>{"", "def"}));
}

TEST(LineReader, HasLineOnlyForBufferedCompleteLines) {
  Pipe pipe;
  LineReader reader(pipe.fds[0]);
  EXPECT_FALSE(reader.hasLine());
  pipe.write("one\ntwo\npart");
  ASSERT_STREQ(reader.readLine(0), "one");
  // "two" arrived in the same read as "one", so it is already buffered.
  EXPECT_TRUE(reader.hasLine());
  ASSERT_STREQ(reader.readLine(0), "two");
  EXPECT_FALSE(reader.hasLine());  // "part" has no end yet
  pipe.write("ial\n");
  pipe.closeWrite();
  EXPECT_STREQ(reader.readLine(0), "partial");
}

TEST(LineReader, TimeoutKeepsWhatWasRead) {
  Pipe pipe;
  LineReader reader(pipe.fds[0]);
  pipe.write("half");
  auto t0 = std::chrono::steady_clock::now();
  try {
    reader.readLine(1);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "timeout");
  }
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 3.0);
  pipe.write(" line\n");
  EXPECT_STREQ(reader.readLine(1), "half line");
}

}  // namespace
}  // namespace vd
