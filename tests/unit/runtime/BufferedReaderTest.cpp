// The connection's buffered reader: its mark at the edges of the buffer
// (at its end, across refills, at and past the limit), and the hand-over
// of what it read ahead.
#include "runtime/BufferedReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>

namespace vd {
namespace {

// A pipe holding `data`, closed for writing (data fits the pipe).
class FilledPipe {
 public:
  explicit FilledPipe(const std::string& data) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds_[1]);
  }
  ~FilledPipe() { ::close(fds_[0]); }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// 5000 bytes in which no short run repeats, so that a wrong step back
// shows up as wrong bytes.
std::string pattern() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += static_cast<char>('!' + (i * 7 + i / 94) % 94);
  return s;
}

// Runs a script of steps and writes what the reader gave:
//   rN  read N bytes (their text; "<end>" for each -1)
//   mN  mark(N)
//   R   reset(), written as "[count]"
// The model below computes the same from the rules in the header, so the
// two only agree when the reader keeps them.
std::string run(BufferedReader& in, const std::string& script) {
  std::istringstream steps(script);
  std::string step, out;
  while (steps >> step) {
    const char op = step[0];
    if (op == 'r') {
      for (long n = std::stol(step.substr(1)); n > 0; --n) {
        int c = in.read();
        out += c < 0 ? std::string("<end>") : std::string(1, static_cast<char>(c));
      }
    } else if (op == 'm') {
      in.mark(std::stoi(step.substr(1)));
    } else if (op == 'R') {
      out += '[';
      out += std::to_string(in.reset());
      out += ']';
    }
  }
  return out;
}

std::string model(const std::string& data, const std::string& script) {
  std::istringstream steps(script);
  std::string step, out;
  size_t pos = 0;
  long long mark = -1, limit = 0;
  while (steps >> step) {
    const char op = step[0];
    if (op == 'r') {
      for (long n = std::stol(step.substr(1)); n > 0; --n)
        out += pos < data.size() ? std::string(1, data[pos++]) : std::string("<end>");
    } else if (op == 'm') {
      mark = static_cast<long long>(pos);
      limit = std::stoll(step.substr(1));
      if (limit < 0) limit = 0;
      if (limit > BufferedReader::kMaxMarkLimit) limit = BufferedReader::kMaxMarkLimit;
    } else if (op == 'R') {
      long long back = mark < 0 ? 0 : static_cast<long long>(pos) - mark;
      if (mark >= 0 && back <= limit) pos = static_cast<size_t>(mark);
      if (back > limit) mark = -1;
      out += '[';
      out += std::to_string(back);
      out += ']';
    }
  }
  return out;
}

TEST(BufferedReader, MarkEdgeCases) {
  const std::string data = pattern();
  struct Case {
    const char* name;
    size_t capacity;
    const char* script;
  } cases[] = {
      {"step back within the buffer", 4096, "r5 m3 r3 R r4"},
      {"reset without a mark", 4096, "R r2 R"},
      // 1030 bytes fill the buffer; the mark needs no larger one and sits
      // at its very end: the refill must keep nothing and lose nothing.
      {"mark at the buffer end", 1030, "r1030 m4 r4 R r10"},
      {"mark at the buffer end, refill before the reset", 1030, "r1030 m4 r2 R r4 R r3000"},
      // A tiny buffer grows for the mark; the marked bytes cross refills.
      {"reset after refills", 16, "r10 m100 r100 R r100 R r50"},
      {"mark on a one-byte buffer", 1, "r1 m1 r1 R r1 m1 r1 R r3"},
      // The marked bytes fill the whole room the mark asked for.
      {"full buffer at the limit", 8, "r3 m1500 r1500 R r1500 R r10"},
      {"one byte past the limit", 8, "r3 m1500 r1501 R r5 R"},
      {"past the limit across refills", 16, "m2 r2000 R r3 R"},
      {"past the limit within the buffer", 4096, "m1 r2 R r1 R"},
      {"negative limit counts as none", 4096, "m-5 R r1 R r1"},
      {"a limit above the largest is held at it", 64, "r7 m2147483647 r3000 R r3"},
      {"a new mark replaces the old", 16, "m50 r20 m5 r5 R r10 R"},
      {"end of input", 4096, "r4990 m20 r15 R r15 R"},
  };
  for (const Case& c : cases) {
    FilledPipe p(data);
    BufferedReader in(p.fd(), c.capacity);
    EXPECT_EQ(run(in, c.script), model(data, c.script)) << c.name << ": " << c.script;
  }
}

TEST(BufferedReader, MarkGrowsTheBufferOnlyAsFarAsItsCappedLimit) {
  FilledPipe p("abc");
  BufferedReader in(p.fd(), 16);
  in.mark(100);
  EXPECT_EQ(in.capacity(), 100 + BufferedReader::kRefillRoom);
  in.mark(INT_MAX);
  EXPECT_EQ(in.capacity(), BufferedReader::kMaxMarkLimit + BufferedReader::kRefillRoom);
}

TEST(BufferedReader, TakeBufferedHandsOverTheReadAheadAndDropsTheMark) {
  const std::string data = pattern().substr(0, 300);
  FilledPipe p(data);
  BufferedReader in(p.fd(), 64);
  for (int i = 0; i < 5; ++i) in.read();  // one read of 64 bytes
  in.mark(10);
  EXPECT_EQ(in.buffered(), 59u);
  EXPECT_EQ(in.takeBuffered(), data.substr(5, 59));
  EXPECT_EQ(in.reset(), 0);
  // Reading goes on with the bytes after the handed-over ones.
  EXPECT_EQ(in.read(), static_cast<unsigned char>(data[64]));
}

}  // namespace
}  // namespace vd
