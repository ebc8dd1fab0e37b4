/*
 * Checks how CdrecordParser turns cdrecord and wodim output into medium fields, progress, stop
 * requests and failure texts, and how the estimate functions turn times and block counts into
 * percentages and hints. Lines go in one at a time through parseLine, which keeps state between
 * them: a CDB line names the command that the following sense and finish lines belong to, and the
 * geometry and speed lines prepare the decision at the last-chance line. Medium data lands in the
 * WriterStatus given to the constructor, which may be null. reportWriteLine is called after
 * parseLine with the same line and sends the hints to the channel.
 */
#include "burn/Cdrecord.h"

#include <gtest/gtest.h>

#include "BurnTestSupport.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using test::fixtureLines;
using test::RecordingChannel;
using Stop = CdrecordParser::Stop;

// Parses every line of a captured output; returns the first stop request.
Stop parseAll(CdrecordParser& parser, const std::string& file) {
  // Parsing goes on after a stop request, so the fields checked afterwards reflect the complete
  // capture and not just the part before the stop.
  Stop first = Stop::none;
  for (const std::string& line : fixtureLines(file)) {
    Stop s = parser.parseLine(line.c_str());
    if (first == Stop::none) first = s;
  }
  return first;
}

// Gives the message of the exception a single line raises, or an empty string when parseLine
// returns normally.
std::string thrownBy(CdrecordParser& parser, const char* line) {
  try {
    parser.parseLine(line);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

TEST(CdrecordParser, CanonicalSingleSessionWriteFillsTheMediumFields) {
  WriterStatus medium;
  CdrecordParser parser(&medium);
  // fixtureLines returns an empty list when the file cannot be opened; this stops the test there
  // instead of letting a missing capture look like a parser fault.
  ASSERT_FALSE(fixtureLines("write_tao.out").empty());
  EXPECT_EQ(parseAll(parser, "write_tao.out"), Stop::none);
  EXPECT_EQ(medium.blocksTotal, 359846);
  EXPECT_EQ(medium.blocksCurrent, 359846);
  // The tool has already taken the image off this figure: 359846 - 335074 = 24772 blocks of 2 KB,
  // about the 48 MB announced for the track.
  EXPECT_EQ(medium.blocksRemaining, 335074);
  EXPECT_EQ(medium.sectorSize, 2048);
  EXPECT_EQ(medium.erasable, 0);
  EXPECT_EQ(medium.manufacturerIndex, 3);
  EXPECT_EQ(medium.writingSpeed, 40);
  EXPECT_EQ(medium.singleSession, 1);
  // first session at speed 40 on a CD-R: 11250/75/40 = 3, * 1.4
  EXPECT_EQ(parser.fixatingEstimate(), 4);
  EXPECT_EQ(parser.totalMB(), 48);
  EXPECT_EQ(parser.writtenMB(), 48);
  EXPECT_EQ(parser.fifo(), 100);
  EXPECT_FALSE(parser.failureText().has_value());
}

TEST(CdrecordParser, SecondSessionIsMultisessionWithTheShorterEstimate) {
  WriterStatus medium;
  CdrecordParser parser(&medium);
  EXPECT_EQ(parseAll(parser, "ms2_write.out"), Stop::none);
  EXPECT_EQ(medium.blocksCurrent, 338680);
  EXPECT_EQ(medium.singleSession, 0);
  EXPECT_EQ(medium.writingSpeed, 16);
  // Integer arithmetic from left to right: 6750 / 75 = 90, 90 / 16 = 5, and 5 * 140 / 100 = 7
  // seconds. Reordering the factors would change the rounding.
  EXPECT_EQ(parser.fixatingEstimate(), 6750 / 75 / 16 * 140 / 100);
}

TEST(CdrecordParser, AudioTracksAddUpAndTheLastTrackCompletes) {
  WriterStatus medium;
  CdrecordParser parser(&medium);
  parseAll(parser, "audio_write.out");
  EXPECT_EQ(parser.totalMB(), 5);  // 3 + 2 MB announced
  // Equal to the total only if the finished first track stays counted while the second one is
  // written.
  EXPECT_EQ(parser.writtenMB(), 5);
}

TEST(CdrecordParser, WithoutMediumInformationNothingIsStoredButTheLinesParse) {
  CdrecordParser parser(nullptr);
  EXPECT_EQ(parseAll(parser, "write_tao.out"), Stop::none);
  // Without a medium record the estimate is 150 seconds, although the same capture gives 4 seconds
  // when a record is present. The track totals do not depend on the record.
  EXPECT_EQ(parser.fixatingEstimate(), 150);
  EXPECT_EQ(parser.totalMB(), 48);
}

// The threshold is 11250 blocks, which is 150 seconds at 75 blocks a second: 11249 asks for a
// restart without -multi, 11250 goes on. The check applies to multisession writes only, and a
// may-not-fit warning counts unless overburning is allowed.
TEST(CdrecordParser, LastChanceToQuitDecidesOnRoomForAnotherSession) {
  struct Case {
    int remaining;
    int singleSession;
    bool mayNotFit;
    bool overburn;
    Stop expected;
  } cases[] = {
      {11249, 0, false, false, Stop::restartWithoutMulti},
      {11250, 0, false, false, Stop::none},
      {100, 1, false, false, Stop::none},            // the write closes the disc anyway
      {300000, 0, true, false, Stop::mayNotFit},
      {300000, 0, true, true, Stop::none},           // overburning allowed
      {100, 0, true, false, Stop::mayNotFit},        // may-not-fit wins
  };
  for (const Case& c : cases) {
    WriterStatus medium;
    CdrecordParser parser(&medium);
    parser.setOverburn(c.overburn);
    char geometry[128];
    // The fixed text takes 62 characters, so 128 bytes hold it with an int of full length.
    snprintf(geometry, sizeof geometry,
             "Blocks total: 359846 Blocks current: 338680 Blocks remaining: %d", c.remaining);
    parser.parseLine(geometry);
    EXPECT_EQ(parser.lineKind(), CdrecordParser::kGeometry);
    // Geometry, mode and warning must all be parsed before the last-chance line, because the
    // decision is made there from what was stored.
    parser.parseLine(c.singleSession
                         ? "Starting to write CD/DVD at speed  16.0 in real TAO mode for single session."
                         : "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.");
    if (c.mayNotFit) parser.parseLine("wodim: WARNING: Data may not fit on current disk.");
    Stop s = parser.parseLine("Last chance to quit, starting real write in    2 seconds.");
    EXPECT_EQ(s, c.expected) << c.remaining << " " << c.singleSession << " " << c.mayNotFit;
  }
  EXPECT_STREQ(CdrecordParser::stopMessage(Stop::mayNotFit), "may not fit");
  EXPECT_STREQ(CdrecordParser::stopMessage(Stop::restartWithoutMulti), "restartWithoutMulti");
}

TEST(CdrecordParser, OversizedImageReportsMayNotFitAsFailure) {
  WriterStatus medium;
  CdrecordParser parser(&medium);
  // Both streams of the run go through the same parser, standard output first, so what one stream
  // reported is still known when the other is read.
  parseAll(parser, "big_write.out");
  parseAll(parser, "big_write.err");
  // The figure is signed: a negative value says how many blocks the image is too large, so it must
  // not be stored as unsigned or clamped here.
  EXPECT_EQ(medium.blocksRemaining, -49756);
  EXPECT_TRUE(parser.mayNotFit());
  EXPECT_EQ(parser.failureText().value_or("-"), "may not fit");
}

TEST(CdrecordParser, WriteErrorIsTheFailureTextOfTheFirstFailedCommand) {
  CdrecordParser parser(nullptr);
  parseAll(parser, "werr_cd.err");
  // 0x2A is the SCSI WRITE(10) command, sense key 3 a medium error and sense code 0x0C a write
  // error.
  EXPECT_EQ(parser.firstFailed(), 0x2A);
  EXPECT_EQ(parser.command(0x2A).senseKey, 3);
  EXPECT_EQ(parser.command(0x2A).senseCode, 0x0C);
  EXPECT_EQ(parser.failureText().value_or("-"), "write error");
}

TEST(CdrecordParser, EmptyDriveWithClosedTray) {
  CdrecordParser parser(nullptr);
  parseAll(parser, "nm_V_atip.err");
  EXPECT_FALSE(parser.unitReady());
  EXPECT_TRUE(parser.mediumAbsent());
  EXPECT_TRUE(parser.noMedium());
  // The closed tray and the open empty tray are separate answers to the same missing medium;
  // noDisc opens the tray in the closed case.
  EXPECT_TRUE(parser.trayClosed());
  EXPECT_FALSE(parser.trayOpenEmpty());
  EXPECT_FALSE(parser.becomingReady());
  EXPECT_EQ(parser.failureText().value_or("-"), "medium not present - tray closed");
}

TEST(CdrecordParser, ReadyDriveCountsCompletions) {
  CdrecordParser parser(nullptr);
  parseAll(parser, "V_atip.err");
  EXPECT_TRUE(parser.unitReady());
  EXPECT_FALSE(parser.mediumAbsent());
  // Opcode 0 is TEST UNIT READY, so a completion counted for it is what makes the drive ready.
  EXPECT_GE(parser.command(0).completions, 1);
  // a successful run still carries the probes that failed on the way
  EXPECT_EQ(parser.failureText().value_or("-"), "cannot read medium - incompatible format");
}

TEST(CdrecordParser, SenseLinesOfTestUnitReady) {
  {  // spinning up
    CdrecordParser p;
    // The first byte of the CDB line becomes the current command; the sense and finish lines that
    // follow are booked on it.
    p.parseLine("CDB:  00 00 00 00 00 00");
    p.parseLine("Sense Key: 0x2 Not Ready, Segment 0");
    p.parseLine("Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0");
    // A finish line after sense data is no success: the unit stays not ready.
    p.parseLine("cmd finished after 0.000s timeout 40s");
    EXPECT_TRUE(p.becomingReady());
    EXPECT_FALSE(p.unitReady());
    EXPECT_EQ(p.command(0).senseKey, 2);
    // the description is cut to 44 characters
    EXPECT_EQ(p.failureText().value_or("-"), std::string("logical unit is in process of becoming ready").substr(0, 44));
  }
  {  // open tray without medium
    CdrecordParser p;
    p.parseLine("CDB:  00 00 00 00 00 00");
    p.parseLine("Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0");
    EXPECT_TRUE(p.trayOpenEmpty());
    EXPECT_FALSE(p.trayClosed());
  }
  {  // a long description keeps its first 44 characters
    CdrecordParser p;
    p.parseLine("CDB:  2A 00 00 00 13 7F 00 00 1F 00");
    p.parseLine("Sense Code: 0x0C Qual 0x00 (abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz) Fru 0x0");
    EXPECT_EQ(p.failureText().value_or("-"), "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr");
  }
  {  // no parenthesised part: empty failure text
    CdrecordParser p;
    p.parseLine("CDB:  43 00");
    p.parseLine("Sense Code: 0x24 Qual 0x00");
    // The result holds an empty string and is not nullopt: value_or would otherwise yield the
    // dash. A failure was seen, it just has no text.
    EXPECT_EQ(p.failureText().value_or("-"), "");
  }
  {  // "cmd finished" without a valid current command changes nothing
    CdrecordParser p;
    p.parseLine("cmd finished after 0.000s timeout 40s");
    EXPECT_FALSE(p.unitReady());
    // 1FF does not fit a one-byte opcode. The parser must drop the command instead of keeping the
    // low byte, or the next finish line would count for 0xFF.
    p.parseLine("CDB: 1FF");
    EXPECT_EQ(p.currentCommand(), -1);
    p.parseLine("cmd finished after 0.000s timeout 40s");
    EXPECT_EQ(p.command(0xFF).completions, 0);
    // With no current command there is nothing to book the sense code on, so even a missing-medium
    // code leaves noMedium false.
    p.parseLine("Sense Code: 0x3A Qual 0x01 (x)");
    EXPECT_EQ(p.firstFailed(), -1);
    EXPECT_FALSE(p.noMedium());
  }
  {  // the mode page header tells the tray state once
    CdrecordParser p;
    p.parseLine("Mode Sense Data 00 A6 00 00 00 00 00 00");
    // -1 means not known yet: the line with A6 leaves it so, 36 71 sets it to 1, and the later 36
    // 70 no longer changes it.
    EXPECT_EQ(p.trayOpen(), -1);
    p.parseLine("Mode Sense Data 00 36 71");
    EXPECT_EQ(p.trayOpen(), 1);
    p.parseLine("Mode Sense Data 00 36 70");
    EXPECT_EQ(p.trayOpen(), 1);
  }
}

TEST(CdrecordParser, LinesThatEndTheRunAtOnce) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {"wodim: Cannot read first writable address", "can't read first writable address"},
      {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
      {"wodim: Trying to use high speed medium on low speed writer.",
       "Trying to use high speed medium on low speed writer."},
      {"wodim: Cannot read TOC header", ""},
      {"wodim: Cannot read session offset", ""},
  };
  for (const Case& c : cases) {
    CdrecordParser p;
    EXPECT_EQ(thrownBy(p, c.line), c.message) << c.line;
  }
}

TEST(CdrecordParser, ProgressOfSeveralTracks) {
  WriterStatus writer;
  RecordingChannel channel;
  JobOptions options;
  BurnContext ctx(channel, options);
  CdrecordParser p(&writer);
  p.parseLine("Track 01: audio   10 MB (00:20.00) no preemp     ");
  p.parseLine("Track 02: audio   20 MB (00:40.00) no preemp     ");
  p.parseLine("Track 01:   10 of   10 MB written (fifo  97%) [buf  99%]  16.0x.");
  // reportWriteLine relies on the state left by the latest parseLine, so the line must first have
  // been recognised as track progress.
  ASSERT_EQ(p.lineKind(), CdrecordParser::kTrackProgress);
  const char* line = "Track 02:    3 of   20 MB written (fifo  88%) [buf  99%]  16.0x.";
  p.parseLine(line);
  // The tracks are reported as one: 10 MB of the finished track plus 3 of the current one make 13
  // of 10 + 20 = 30, hence the label Track 01 even on a line for track 02. 13 * 100 / 30 gives 43.
  reportWriteLine(p, line, writer, ctx);
  EXPECT_TRUE(channel.has("HINT", "Track 01: 13 of 30"));
  EXPECT_EQ(writer.percentDone, 43);
  EXPECT_EQ(writer.fifoLevel, 88);
  // a line without the fifo part reports 100
  p.parseLine("Track 02:    4 of   20 MB written.");
  EXPECT_EQ(p.fifo(), 100);
  EXPECT_EQ(p.writtenMB(), 14);
}

TEST(CdrecordParser, GeometryAndFixatingLinesBecomeHints) {
  WriterStatus writer;
  RecordingChannel channel;
  JobOptions options;
  BurnContext ctx(channel, options);
  CdrecordParser p(&writer);
  const char* geometry = "Blocks total: 359846 Blocks current: 359846 Blocks remaining: 350078";
  p.parseLine(geometry);
  // False here and true for the fixating line below: the return value tells the caller when
  // fixating begins. The free figure is (350078 - 11250) * 2 = 677656.
  EXPECT_FALSE(reportWriteLine(p, geometry, writer, ctx));
  // 2048-byte sectors: 2 KB each; the free blocks lose the first lead-in
  EXPECT_TRUE(channel.has("HINT", "capacity 719692 719692 677656"));
  // A non-zero start value proves that fixating sets the percentage back to 0.
  writer.percentDone = 50;
  p.parseLine("Fixating...");
  EXPECT_TRUE(reportWriteLine(p, "Fixating...", writer, ctx));
  EXPECT_EQ(writer.activity, kFixating);
  EXPECT_EQ(writer.percentDone, 0);
  EXPECT_TRUE(channel.has("HINT", "fixating"));
}

TEST(CdrecordEstimates, FixatingAndBlanking) {
  // The second argument chooses between a base of 150 and 90 seconds, the third between a factor
  // of 1.4 and 2.2. The base is divided by the speed first: 150 / 4 = 37, and 37 * 220 / 100 = 81.
  EXPECT_EQ(fixatingEstimateSeconds(1, true, false), 150 * 140 / 100);
  EXPECT_EQ(fixatingEstimateSeconds(1, false, false), 90 * 140 / 100);
  EXPECT_EQ(fixatingEstimateSeconds(4, true, true), 37 * 220 / 100);
  EXPECT_EQ(fixatingEstimateSeconds(0, true, false), 210);  // speed 0 counts as 1

  // an estimate of 55 seconds reaches 100 after 55 silent seconds
  EXPECT_EQ(fixatingPercent(1, 55), 1);
  EXPECT_EQ(fixatingPercent(54, 55), 98);
  EXPECT_EQ(fixatingPercent(55, 55), 100);
  EXPECT_EQ(fixatingPercent(80, 55), 100);
  EXPECT_EQ(fixatingPercent(24, 0), 10);  // no estimate: 240 seconds

  EXPECT_EQ(blankingEstimateSeconds("fast", 4, 359846), 82);
  EXPECT_EQ(blankingEstimateSeconds("all", 4, 359846), (359846 / 75 / 4 + 9) * 12 / 10);
  EXPECT_EQ(blankingEstimateSeconds("all", 0, 0), 4800 * 12 / 10);
  // Blanking stops at 99 however long it takes, unlike the fixating percentage; the 100 is left to
  // the end of the run.
  EXPECT_DOUBLE_EQ(blankingPercent(41, 82), 50.0);
  EXPECT_DOUBLE_EQ(blankingPercent(82, 82), 99.0);
  EXPECT_DOUBLE_EQ(blankingPercent(500, 82), 99.0);
}

TEST(CdrecordEstimates, CapacityOfALaterSession) {
  WriterStatus w;
  w.blocksTotal = 359846;
  w.blocksCurrent = 338680;
  w.blocksRemaining = 6000;  // less than the session overhead
  // blocksCurrent below blocksTotal marks a later session, which costs 6750 blocks. 6000 - 6750
  // would be negative and is reported as 0; 328912 - 6750 = 322162 blocks give 644324 KB.
  EXPECT_EQ(capacityHint(w), "capacity 719692 677360 0");
  w.blocksRemaining = 328912;
  EXPECT_EQ(capacityHint(w), "capacity 719692 677360 644324");
}

}  // namespace
}  // namespace vd
