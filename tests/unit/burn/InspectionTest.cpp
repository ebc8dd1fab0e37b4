/*
 * Checks what is concluded from drive probes and from tool output, without a drive. The polling
 * tests hand noDiscPolling three callbacks for probing, sleeping and ejecting, so a wait is just
 * noted down and no time passes. The parsing tests feed literal or fixture lines to parseMsinfo,
 * TocScan and CdrecordParser and compare the resulting numbers and flags. One test joins both
 * halves: it builds a DriveProbe from parsed output and lets the polling act on it.
 */
#include "burn/Inspection.h"

#include <gtest/gtest.h>

#include "BurnTestSupport.h"
#include "burn/Cdrecord.h"

namespace vd {
namespace {

// Needs a fresh instance for each run, since nothing resets the counters. It keeps the length of
// every sleep but not how sleeps, ejects and probes were interleaved.
struct PollRecord {
  std::vector<int> sleeps;
  int ejects = 0;
  int probes = 0;
};

int poll(PollRecord& r, const std::function<DriveProbe(int)>& probe, bool ejectWhenEmpty) {
  // The post-increment gives the probe callback a zero-based call number, so a test can change the
  // drive's answer over time.
  return noDiscPolling([&]() { return probe(r.probes++); },
                       [&](int s) { r.sleeps.push_back(s); }, [&]() { ++r.ejects; },
                       ejectWhenEmpty);
}

TEST(NoDisc, ReadyAtOnce) {
  PollRecord r;
  DriveProbe ready;
  ready.result = 0;
  ready.unitReady = true;
  EXPECT_EQ(poll(r, [&](int) { return ready; }, true), 0);
  EXPECT_EQ(r.probes, 1);
  EXPECT_TRUE(r.sleeps.empty());
}

TEST(NoDisc, SpinningUpIsPolledEveryTwoSecondsAtMostTwentyTimes) {
  PollRecord r;
  DriveProbe spinning;
  spinning.result = 255;
  spinning.becomingReady = true;
  EXPECT_EQ(poll(r, [&](int) { return spinning; }, true), 1);
  EXPECT_EQ(r.probes, 20);
  // Twenty sleeps for twenty probes: the wait also follows the last unsuccessful probe.
  EXPECT_EQ(r.sleeps, std::vector<int>(20, 2));
  EXPECT_EQ(r.ejects, 0);

  PollRecord later;
  DriveProbe ready;
  ready.result = 0;
  ready.unitReady = true;
  // Calls 0, 1 and 2 report spinning and call 3 reports ready, hence four probes below.
  EXPECT_EQ(poll(later, [&](int n) { return n < 3 ? spinning : ready; }, true), 0);
  EXPECT_EQ(later.probes, 4);
}

TEST(NoDisc, EmptyClosedTrayIsOpenedInTheSecondAttempt) {
  DriveProbe empty;
  empty.result = 255;
  empty.mediumAbsent = true;
  empty.trayClosed = true;
  PollRecord r;
  EXPECT_EQ(poll(r, [&](int) { return empty; }, true), 1);
  EXPECT_EQ(r.probes, 2);
  EXPECT_EQ(r.sleeps, std::vector<int>{1});
  EXPECT_EQ(r.ejects, 1);

  PollRecord quiet;
  EXPECT_EQ(poll(quiet, [&](int) { return empty; }, false), 1);
  EXPECT_EQ(quiet.ejects, 0);
}

TEST(NoDisc, ProbeFromRealOutputOfAnEmptyDrive) {
  CdrecordParser parser;
  for (const std::string& line : test::fixtureLines("nm_V_atip.err")) parser.parseLine(line.c_str());
  DriveProbe p;
  p.result = 255;
  p.unitReady = parser.unitReady();
  p.mediumAbsent = parser.mediumAbsent();
  p.trayClosed = parser.trayClosed();
  p.becomingReady = parser.becomingReady();
  PollRecord r;
  EXPECT_EQ(poll(r, [&](int) { return p; }, true), 1);
  EXPECT_EQ(r.ejects, 1);
}

TEST(Msinfo, TwoNumbersOrNone) {
  int last = -1, next = -1;
  EXPECT_TRUE(parseMsinfo("0,11702", &last, &next));
  EXPECT_EQ(last, 0);
  EXPECT_EQ(next, 11702);
  std::vector<std::string> ms2 = test::fixtureLines("ms2_msinfo.out");
  ASSERT_FALSE(ms2.empty());
  EXPECT_TRUE(parseMsinfo(ms2[0].c_str(), &last, &next));
  EXPECT_EQ(last, 21166);
  EXPECT_EQ(next, 37832);
  std::vector<std::string> blank = test::fixtureLines("msinfo_blank.err");
  ASSERT_FALSE(blank.empty());
  EXPECT_FALSE(parseMsinfo(blank[0].c_str(), &last, &next));
}

TEST(Toc, TracksAndDriverFlags) {
  TocScan two;
  for (const std::string& line : test::fixtureLines("ms2_toc.out")) two.line(line.c_str());
  EXPECT_FALSE(two.blank);
  EXPECT_EQ(two.lastTrackStart, 21166);
  EXPECT_EQ(two.burnFree, 1);

  TocScan blank;
  for (const std::string& line : test::fixtureLines("toc_blank.out")) blank.line(line.c_str());
  // Both output streams of the blank-disc run go into one scan, as its result may draw on either.
  for (const std::string& line : test::fixtureLines("toc_blank.err")) blank.line(line.c_str());
  EXPECT_TRUE(blank.blank);
  EXPECT_EQ(blank.lastTrackStart, -1);

  TocScan table;
  table.line("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1");
  table.line("track:   2 lba:     11702 (    46808) 02:38:02 adr: 1 control: 4 mode: 1");
  table.line("track:lout lba:     30932 (   123728) 06:54:32 adr: 1 control: 4 mode: -1");
  EXPECT_EQ(table.lastTrackStart, 11702);
  // The same scan goes on, so burnFree is set by this later line while the track start stays.
  table.line("Driver flags   : MMC-3 SWABAUDIO ");
  EXPECT_EQ(table.burnFree, 0);
  table.line("BURNFREE Driver flags");  // only after the first character counts
  EXPECT_EQ(table.burnFree, 0);
}

TEST(VerifyProgress, PercentOfTheWrittenSize) {
  WriterStatus w;
  w.sectorSize = 2048;
  w.blocksCurrent = 359846;
  // 700 * 512 blocks of 2048 bytes are 700 MB, so 350 MB verified make 50 percent.
  w.blocksRemaining = 359846 - 700 * 512;  // 700 MB written
  EXPECT_EQ(verifyPercent(350, w), 50);
  w.blocksRemaining = w.blocksCurrent.load();  // nothing known: 100 MB assumed
  EXPECT_EQ(verifyPercent(50, w), 50);
}

}  // namespace
}  // namespace vd
