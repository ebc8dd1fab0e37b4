/*
 * Checks the text helpers behind the status line: cutting to the terminal's width, shortening a
 * line with several writers, finding the width, deciding whether a line can be erased, and the
 * closing summary. They are given widths, environment values and terminal names as arguments, so
 * no terminal is needed.
 */
#include <gtest/gtest.h>

#include "Screen.h"

namespace vdc {
namespace {

TEST(Screen, StatusLineFitsTheTerminal) {
  const std::string two = "writer 1: writing  42.0%  8.1 of 19.3 MB  1.2 MB/s  0:09 left | "
                          "writer 2: waiting for the medium (CD-R), 1:58 left";
  struct Case {
    std::string text;
    int columns;
    std::string out;
  };
  // The limit is one less than the columns: 80 leave 79 characters. It counts characters, not
  // bytes, so three euro signs at width 3 give two signs of three bytes each. At least one
  // character remains even for 0 columns.
  const Case cases[] = {
      {"short", 80, "short"},
      {two, 80, two.substr(0, 79)},
      {two, 40, two.substr(0, 39)},
      {std::string(79, 'x'), 80, std::string(79, 'x')},
      {std::string(80, 'x'), 80, std::string(79, 'x')},             // the last column stays free
      {"Gr\xC3\xBC\xC3\x9F" "e", 4, "Gr\xC3\xBC"},                  // a character is one column, never cut apart
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 3, "\xE2\x82\xAC\xE2\x82\xAC"},
      {"abc", 1, "a"},
      {"abc", 0, "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(fitWidth(c.text, c.columns), c.out) << c.text << " @" << c.columns;
}

TEST(Screen, SeveralWritersStayInViewWhenTheLineIsTooLong) {
  const std::string two = "writer 2: writing  75.7%  56.0 of 74.0 MB  1.2 MB/s  0:15 left | "
                          "writer 3: writing  74.3%  55.0 of 74.0 MB  1.2 MB/s  0:16 left";
  struct Case {
    std::string text;
    int columns;
    std::string out;
  };
  // Text that fits is left alone. A longer one with several writers first loses its MB and rate
  // figures, which brings this line to 69 characters; only what is still too long is cut. A single
  // writer's line is just cut.
  const Case cases[] = {
      {two, 200, two},
      {two, 80, "writer 2: writing 75.7% 0:15 left | writer 3: writing 74.3% 0:16 left"},
      {two, 40, "writer 2: writing 75.7% 0:15 left | wri"},
      {"writer 2: waiting for the medium (CD-R), 9:53 left | writer 3: waiting for the medium (CD-R), 9:53 left", 80,
       "writer 2: waiting for the medium (CD-R), 9:53 left | writer 3: waiting for the "},
      {"writing  75.7%  56.0 of 74.0 MB  1.2 MB/s  0:15 left and more text beyond the width", 40,
       "writing  75.7%  56.0 of 74.0 MB  1.2 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusForWidth(c.text, c.columns), c.out) << c.text << " @" << c.columns;
}

TEST(Screen, WidthAndEraseFromTheTerminal) {
  // A width of 0 means unknown; then the text value counts if it is a positive number, and
  // otherwise 80.
  EXPECT_EQ(terminalColumns(132, "40"), 132);
  EXPECT_EQ(terminalColumns(0, "40"), 40);
  EXPECT_EQ(terminalColumns(0, nullptr), 80);
  EXPECT_EQ(terminalColumns(0, "wide"), 80);
  EXPECT_EQ(terminalColumns(0, "-5"), 80);
  EXPECT_EQ(terminalColumns(0, ""), 80);
  EXPECT_TRUE(canEraseLine("xterm-256color"));
  EXPECT_TRUE(canEraseLine("linux"));
  EXPECT_FALSE(canEraseLine("dumb"));
  EXPECT_FALSE(canEraseLine(""));
  EXPECT_FALSE(canEraseLine(nullptr));
}

TEST(Screen, SummaryLikeWodim) {
  struct Case {
    double mb, seconds;
    const char* writers;
    const char* verify;
    const char* out;
  };
  // 325 seconds are 5:25, and 650 MB over them give 2.0 MB/s. The 0.3 second job shows no rate,
  // and -1 MB leaves out the amount; 4000 seconds are 1:06:40.
  const Case cases[] = {
      {650.0, 325, "1", "", "650.0 MB in 5:25 (2.0 MB/s) on writer 1"},
      {19.3, 12.4, "1, 2", "verified", "19.3 MB in 0:12 (1.6 MB/s) on writers 1, 2, verified"},
      {0.2, 0.3, "2", "", "0.2 MB in 0:00 on writer 2"},
      {-1, 4000, "", "", "in 1:06:40"},
  };
  for (const Case& c : cases) EXPECT_EQ(summaryLine(c.mb, c.seconds, c.writers, c.verify), c.out) << c.out;
}

}  // namespace
}  // namespace vdc
