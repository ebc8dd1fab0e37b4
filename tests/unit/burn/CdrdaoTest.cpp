/*
 * Feeds lines of cdrdao output to CdrdaoParser and checks what it extracts: megabytes written,
 * total and buffer fill from a progress line, and the data-copy flag from the track table. The
 * flag goes into the WriterStatus handed to the constructor, while the figures are read back from
 * the parser itself. The first test replays a captured run through one parser, so state carries
 * from line to line; the second gives each sample line a new parser.
 */
#include "burn/Cdrdao.h"

#include <gtest/gtest.h>

#include "BurnTestSupport.h"

namespace vd {
namespace {

TEST(CdrdaoParser, OnTheFlyCopyOfADataCd) {
  WriterStatus writer;
  CdrdaoParser parser(&writer);
  int progressLines = 0;
  std::string last;
  // The figures checked after the loop are the ones the whole capture leaves behind: a finished
  // copy must end with written equal to total, here 55 of 55.
  for (const std::string& line : test::fixtureLines("cdd_copy_otf.err")) {
    parser.parseLine(line.c_str());
    if (parser.progress()) {
      ++progressLines;
      last = line;
    }
  }
  EXPECT_EQ(writer.dataCopy, 1);  // track 1 of the table is DATA
  EXPECT_GT(progressLines, 0);
  EXPECT_EQ(parser.written(), 55);
  EXPECT_EQ(parser.total(), 55);
  // "(Buffers 100%  99%)": the first number is cdrdao's FIFO
  EXPECT_EQ(parser.bufferFill(), 100);
}

TEST(CdrdaoParser, LineRules) {
  struct Case {
    const char* line;
    bool progress;
    int written, total, buffer;
    int dataCopy;
  } cases[] = {
      {"Wrote 10 of 650 MB (Buffer 95%).", true, 10, 650, 95, 0},
      {"Wrote 10 of 650 MB.", true, 10, 650, 100, 0},
      {"Wrote 10 of 650 MB (Buffers 100%  99%).", true, 10, 650, 100, 0},
      // cdrdao 1.2's own form ("(Buffers %3d%%  %3d%%).\r"): FIFO, then drive
      {"Wrote 10 of 650 MB (Buffers  95%  99%).\r", true, 10, 650, 95, 0},
      {"Wrote 50 of 55 MB (Buffers 100%  99%).\r", true, 50, 55, 100, 0},
      {"Wrote 633 of 633 MB (Buffers 100%  98%).", true, 633, 633, 100, 0},
      {"Wrote 3 of 55 MB (Buffers   7% 100%).\r", true, 3, 55, 7, 0},
      {"Wrote 3 of 55 MB (Buffers  40%  12%).", true, 3, 55, 40, 0},
      {"Wrote 15 of 15 MB.", true, 15, 15, 100, 0},
      {"Wrote 0 of 0 MB (Buffer 50%).", true, 0, 0, 50, 0},
      {" 1      DATA    4      00:00:00(     0)     05:30:20( 24770)", false, 0, 0, 100, 1},
      {"   1 DATA 4", false, 0, 0, 100, 1},
      {" 2      DATA    4      05:30:20( 24770)     01:00:00(  4500)", false, 0, 0, 100, 0},
      {" 1      AUDIO   0      00:00:00(     0)     00:20:00(  1500)", false, 0, 0, 100, 0},
      {"Leadout DATA    4      05:30:20( 24770)", false, 0, 0, 100, 0},
      {"Wrote 24770 blocks. Buffer fill min 100%/max 100%.", false, 0, 0, 100, 0},
  };
  for (const Case& c : cases) {
    // A new record and parser per row keep the data flag or buffer fill of one line from deciding
    // the result of the next.
    WriterStatus writer;
    CdrdaoParser p(&writer);
    p.parseLine(c.line);
    EXPECT_EQ(p.progress(), c.progress) << c.line;
    // Rows without progress carry filler figures (0, 0, 100) that are not compared.
    if (c.progress) {
      EXPECT_EQ(p.written(), c.written) << c.line;
      EXPECT_EQ(p.total(), c.total) << c.line;
      EXPECT_EQ(p.bufferFill(), c.buffer) << c.line;
    }
    EXPECT_EQ(writer.dataCopy, c.dataCopy) << c.line;
  }
  CdrdaoParser noTarget(nullptr);
  noTarget.parseLine(" 1      DATA    4      00:00:00(     0)");  // no crash without target
  noTarget.parseLine("Wrote 1 of 2 MB (Buffer 9%)");
  EXPECT_TRUE(noTarget.progress());
  noTarget.parseLine("Flushing cache...");
  EXPECT_FALSE(noTarget.progress());  // the flag is cleared for every line
}

}  // namespace
}  // namespace vd
