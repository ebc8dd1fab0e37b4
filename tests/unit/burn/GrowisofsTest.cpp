/*
 * Feeds output lines of the DVD tools, inline or read from fixtures, to the parsers and checks
 * what they make of them. Two stateless functions pick progress and error text out of a single
 * line, while GrowisofsLines::handle carries state from line to line: it updates the shared
 * WriterStatus, sends hints to the channel, remembers an error text and throws on certain
 * failures. Line order therefore matters within a test, and table-driven cases build a fresh Rig
 * or WriterStatus for each line so that nothing leaks from one case into the next.
 */
#include "burn/DVD.h"

#include <gtest/gtest.h>

#include "BurnTestSupport.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using test::RecordingChannel;

struct Rig {
  WriterStatus writer;
  RecordingChannel channel;
  JobOptions options;
  BurnContext ctx{channel, options};
  GrowisofsLines rules{writer, ctx, "/dev/sr0"};
  Rig() {
    // Starts as a disc with its whole capacity free; the block assertions below are all kDVDBlocks
    // minus what the lines report as used.
    writer.blocksTotal = kDVDBlocks;
    writer.blocksCurrent = kDVDBlocks;
  }
  // Turns the outcome of one line into a string for table tests: the message of a thrown
  // Exception, or "" when handle returns normally. Exceptions of other types pass through and fail
  // the test.
  std::string thrown(const char* line) {
    try {
      rules.handle(line);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }
};

TEST(GrowisofsProgress, PercentageOfDoneAndTotal) {
  auto p = growisofsProgress("   1048576/4194304 (25.0%) @1.0x, remaining 0:32");
  // Must be an ASSERT: going on to dereference an empty optional would be undefined behaviour.
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->percent, 25);
  EXPECT_FALSE(growisofsProgress(" 20.19% done, estimate finish").has_value());
  EXPECT_FALSE(growisofsProgress("24770 extents written (48 MB)").has_value());
  // A zero total gives no progress, which also keeps it from ever being a divisor.
  EXPECT_FALSE(growisofsProgress("10/0").has_value());
  EXPECT_FALSE(growisofsProgress("10/1000").has_value());  // total below 1 KB: ignored
}

TEST(ToolErrorText, FoundAtTheStartOrAfterProgressText) {
  struct Case {
    const char* line;
    const char* error;  // "": the line tells no error
  } cases[] = {
      {":-[ WRITE@LBA=1380h failed with SK=3h/WRITE ERROR]: Input/output error",
       ":-[ WRITE@LBA=1380h failed with SK=3h/WRITE ERROR]: Input/output error"},
      {":-( write failed: Input/output error", ":-( write failed: Input/output error"},
      {":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray",
       ":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray"},
      // dvd+rw-format leaves its progress unterminated before an error
      {"* blanking 9.4%:-( unable to TEST UNIT READY: Input/output error",
       ":-( unable to TEST UNIT READY: Input/output error"},
      {"-:-( unable to BLANK: Input/output error", ":-( unable to BLANK: Input/output error"},
      {"* formatting 83.4%:-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]", ":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]"},
      // text still holding carriage returns: each piece on its own
      {"   9076736/50728960 (17.9%) @1.0x, remaining 0:32 RBU 100.0% UBU  99.0%\r"
       ":-( write failed: Input/output error\r/dev/sr0: flushing cache",
       ":-( write failed: Input/output error"},
      {"   9076736/50728960 (17.9%) @1.0x, remaining 0:32 RBU 100.0% UBU  99.0%"
       ":-( write failed: Input/output error",
       ":-( write failed: Input/output error"},
      {"* blanking .\r-\r:-( unable to BLANK: Input/output error",
       ":-( unable to BLANK: Input/output error"},
      // the marks inside other text are no error
      {"Executing 'genisoimage -V :-( -R -J tree | builtin_dd of=/dev/sr0 obs=32k seek=0'", ""},
      {"Using SMILE000.TXT;1 for  ./smile:-[.txt (smile:-(.txt)", ""},
      {"/dev/sr0: \"Current Write Speed\" is 4.1x1352KBps.", ""},
      {" 20.19% done, estimate finish Sun Dec 20 20:59:40 2026", ""},
      {"* 4.7GB DVD+RW media detected.", ""},
      {"", ""},
  };
  // The expected text starts at the mark, so progress before it is cut off, and anything after a
  // carriage return is dropped too.
  for (const Case& c : cases) EXPECT_EQ(toolErrorText(c.line), c.error) << c.line;
}

// Covers the failures that end the job by exception. The open64 failure gets a shorter message of
// its own; the others are thrown as the tool's text from the mark onwards, without the progress
// glued in front.
TEST(GrowisofsLines, FailureLines) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {":-( unable to open64(\"/dev/sr0\",O_RDONLY): No such file or directory",
       "unable to open /dev/sr0"},
      {":-( /dev/sr0: 4 blocks are free, 24770 to be written! aborting...",
       ":-( /dev/sr0: 4 blocks are free, 24770 to be written! aborting..."},
      {":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]", ":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]"},
      {":-[ LBA=1380h failed]", ":-[ LBA=1380h failed]"},
      {":-( /dev/sr0: you most likely want to use -Z option.",
       ":-( /dev/sr0: you most likely want to use -Z option."},
      {"/dev/sr0: flushing cache", ""},
      // the same failures glued to unterminated progress text
      {"   9076736/50728960 (17.9%) @1.0x, remaining 0:32 RBU 100.0% UBU  99.0%"
       ":-( /dev/sr0: 4 blocks are free, 24770 to be written! aborting...",
       ":-( /dev/sr0: 4 blocks are free, 24770 to be written! aborting..."},
      {"-:-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]", ":-[ SENSE KEY=3h/ASC=0Ch/ACQ=00h]"},
      {"Executing 'genisoimage -V :-(aborting... -R -J tree | builtin_dd of=/dev/sr0'", ""},
  };
  for (const Case& c : cases) {
    // A new Rig per case, since a remembered error or a changed count would otherwise carry over.
    Rig rig;
    EXPECT_EQ(rig.thrown(c.line), c.message) << c.line;
  }
}

// These errors are stored for errorLine() and not thrown: handle is called directly here, so an
// exception would fail the test.
TEST(GrowisofsLines, ErrorAfterProgressTextIsRemembered) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"* blanking 9.4%:-( unable to TEST UNIT READY: Input/output error",
       ":-( unable to TEST UNIT READY: Input/output error"},
      {"-:-( unable to BLANK: Input/output error", ":-( unable to BLANK: Input/output error"},
      {"   50692096/50728960 (99.9%) @1.0x, remaining 0:00 RBU   0.2% UBU  99.0%"
       ":-( write failed: Input/output error",
       ":-( write failed: Input/output error"},
      {"Using SMILE000.TXT;1 for  ./smile:-[.txt (smile:-(.txt)", ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.rules.handle(c.line);
    EXPECT_EQ(rig.rules.errorLine(), c.error) << c.line;
  }
}

TEST(GrowisofsLines, ImageFileWriteWithOwnProgress) {
  Rig rig;
  for (const char* file : {"g2_Ziso.out", "g2_Ziso.err"})
    for (const std::string& line : test::fixtureLines(file)) rig.rules.handle(line.c_str());
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 17.000000"));
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 99.000000"));
  // The byte total divided by 2048-byte blocks: 50728960 / 2048 = 24770 blocks used.
  EXPECT_EQ(rig.writer.blocksRemaining, kDVDBlocks - 50728960 / 2048);
  // "writing lead-out": closing the disc
  EXPECT_EQ(rig.rules.timeout(), 300);
  EXPECT_EQ(rig.writer.activity, kFixating);
  // Closing the disc restarts the percentage, although the write itself had already reported 99.
  EXPECT_EQ(rig.writer.percentDone, 0);
  EXPECT_TRUE(rig.channel.has("HINT", "fixating"));
  EXPECT_TRUE(rig.rules.errorLine().empty());
}

TEST(GrowisofsLines, AppendedSessionOnDvdPlusR) {
  Rig rig;
  for (const char* file : {"g5_M.out", "g5_M.err"})
    for (const std::string& line : test::fixtureLines(file)) rig.rules.handle(line.c_str());
  // The start of the new session lowers blocksCurrent, while blocksRemaining below counts from the
  // whole disc up to the last block written. The two differ by 24972 - 24784 = 188 blocks.
  EXPECT_EQ(rig.writer.blocksCurrent, kDVDBlocks - 24784);
  // A block is 2 KB, so 24972 blocks make the 49944 announced in the KByte hint.
  EXPECT_EQ(rig.writer.kilobytesWritten, 24972 * 2);
  EXPECT_EQ(rig.writer.blocksRemaining, kDVDBlocks - 24972);
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 100"));
  EXPECT_TRUE(rig.channel.has("HINT", "KByte 49944"));
  EXPECT_FALSE(rig.ctx.trayFlag);  // "reloading tray"
  EXPECT_EQ(rig.rules.timeout(), 300);  // "closing session"
}

// A number in a tool line that no disc could hold (a garbled or hostile
// line) must not reach the writer's record: computed with it, the
// kilobytes and block counts overflowed into nonsense.
TEST(GrowisofsLines, CountsNoDiscHoldsLeaveTheRecordAlone) {
  // The 20-digit count exceeds the signed 64-bit maximum, and 99999999999 exceeds 32 bits.
  // Negative values matter as well: a session start of -5 would raise blocksCurrent above the
  // disc's capacity.
  const char* lines[] = {
      "   18317317312350728960 (36.1%) @1.0x, remaining 0:00",
      " 99999999999 extents written (195312 MB)",
      " -3 extents written (0 MB)",
      "18317317312350728960/18317317312350728960 (36.1%) @1.0x, remaining 0:00",
      "Executing 'genisoimage -C 0,-5 -M /dev/fd/4 -R -J tree | builtin_dd'",
  };
  for (const char* line : lines) {
    Rig rig;
    // Nonzero starting values, so that a count wrongly reset to zero shows up as well as one
    // overwritten with nonsense.
    rig.writer.blocksRemaining = 1000;
    rig.writer.kilobytesWritten = 2000;
    rig.rules.handle(line);
    EXPECT_EQ(rig.writer.blocksRemaining, 1000) << line;
    EXPECT_EQ(rig.writer.kilobytesWritten, 2000) << line;
    EXPECT_EQ(rig.writer.blocksCurrent, kDVDBlocks) << line;
    // rfind with position 0 tests for a prefix: it returns 0 only if the hint begins with KByte.
    // Other hints, such as a percentage, are still allowed for these lines.
    for (const std::string& hint : rig.channel.texts("HINT"))
      EXPECT_NE(hint.rfind("KByte", 0), 0u) << line << ": " << hint;
  }
  // Nor a percentage of the image tool beyond 100.
  for (const char* line : {"18317317312.50% done, estimate finish Sun Dec 20 20:59:40 2026",
                           " 1.e999% done"}) {
    Rig rig;
    // The second line's exponent is too large for a double, so the limit has to hold for infinity
    // as well as for big finite numbers.
    rig.writer.percentDone = 7;
    rig.rules.handle(line);
    EXPECT_EQ(rig.writer.percentDone, 7) << line;
    EXPECT_TRUE(rig.channel.texts("HINT").empty()) << line;
  }
}

TEST(GrowisofsLines, PercentageBaselineAfterTheMultisessionOption) {
  Rig rig;
  rig.rules.handle(" 10.00% done, estimate finish Sun Dec 20 20:59:40 2026");
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 10.000000"));  // baseline 0: unchanged
  rig.rules.handle("Executing 'genisoimage -C 0,123456 -M /dev/fd/4 -R -J tree | builtin_dd'");
  // -1 means the baseline is still to be set: the next percentage becomes the new zero point.
  EXPECT_EQ(rig.rules.baseline(), -1);
  EXPECT_EQ(rig.writer.blocksCurrent, kDVDBlocks - 123456);
  // Drops the hints sent so far, so the checks below can only match those sent after the option
  // was seen.
  rig.channel.messages.clear();
  rig.rules.handle(" 10.00% done, estimate finish Sun Dec 20 20:59:40 2026");
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 0.000000"));
  rig.rules.handle(" 55.00% done, estimate finish Sun Dec 20 20:59:40 2026");
  // The rest of the range is stretched to 0..100: with baseline 10, 55% becomes (55 - 10) / (100 -
  // 10) = 50%.
  EXPECT_TRUE(rig.channel.has("HINT", "percentDone 50.000000"));
  EXPECT_EQ(rig.writer.percentDone, 50);
}

// The whole stream is handled without an exception, and the write error is still there afterwards,
// not cleared by the lines that follow it.
TEST(GrowisofsLines, FailedWriteThatEndsWithZeroIsRemembered) {
  Rig rig;
  for (const std::string& line : test::fixtureLines("werr_dvd.err")) rig.rules.handle(line.c_str());
  EXPECT_EQ(rig.rules.errorLine(),
            ":-[ WRITE@LBA=1380h failed with SK=3h/WRITE ERROR]: Input/output error");
}

TEST(Mediainfo, MediumTypeAndBlankState) {
  struct Case {
    const char* file;
    const char* type;
    int blank;
  } cases[] = {{"g5_mi.out", "DVD+R", 1}, {"g1_mi.out", "DVD+RW", 0}};
  for (const Case& c : cases) {
    // One record for the whole file, because the medium type and the disc status arrive on
    // separate lines.
    WriterStatus writer;
    for (const std::string& line : test::fixtureLines(c.file)) mediainfoLine(line.c_str(), writer);
    EXPECT_EQ(writer.mediumType(), c.type) << c.file;
    EXPECT_EQ(writer.isBlank, c.blank) << c.file;
  }
  struct Line {
    const char* line;
    const char* type;
    int blank;
  } lines[] = {
      {" Mounted Media:         1Ah, DVD+RW", "DVD+RW", -1},
      {" Mounted Media:         1Bh, DVD+R", "DVD+R", -1},
      {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW", -1},
      {" Mounted Media:         11h, DVD-R Sequential", "DVD-R", -1},
      {" Disc status:           appendable", "CD-R", 0},
      {" Disc status:           blank", "CD-R", 1},
  };
  for (const Line& l : lines) {
    WriterStatus writer;
    mediainfoLine(l.line, writer);
    EXPECT_EQ(writer.mediumType(), l.type) << l.line;
    EXPECT_EQ(writer.isBlank, l.blank) << l.line;
  }
}

}  // namespace
}  // namespace vd
