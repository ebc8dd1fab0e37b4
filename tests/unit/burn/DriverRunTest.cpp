// The drivers run end to end against small stand-in programs that print
// captured output of the real tools and record the arguments they got.
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "../runtime/HighDescriptors.h"
#include "BurnTestSupport.h"
#include "burn/Cdrdao.h"
#include "burn/Cdrecord.h"
#include "burn/DVD.h"
#include "burn/Inspection.h"
#include "burn/MediumIdentity.h"
#include "burn/Mkisofs.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Thread.h"
#include "TestSupport.h"

namespace vd {
namespace {

using Args = std::vector<std::string>;

// Runs each driver against shell scripts that take the place of the burning tools, then checks
// three traces: the arguments a script recorded, the messages in the channel, and the writer's
// status record. A test first installs scripts with tool() and setActive(), then calls the driver
// with ctx, and afterwards reads the recorded arguments with calls(). The status records are
// shared by the whole process, so SetUp resets the writer's record and takes a lease on it, which
// TearDown gives back. Everything on disk lies below one temporary directory per test.
class Drivers : public ::testing::Test {
 protected:
  // A failed ASSERT in here keeps the test body from running, so no driver starts with a half-made
  // directory or without its lease.
  void SetUp() override {
    char tmpl[] = "/tmp/burndriversXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    cfg.addDefaultItems();
    setActive("logDir", dir + "/log");
    // With simulation off the drivers take the tools from the ...InternalPath settings. A test
    // that turns it on has to install its scripts under the ...SimulationPath settings instead.
    setActive("simulation", false);
    // With 9 the expected command lines hold no gracetime argument; the test that sets 3 expects
    // gracetime=3.
    setActive("gracetime", 9);
    // This is where speed=8 in the expected command lines comes from, whenever a test sets no
    // speed in the options.
    setActive("defaultSpeed", 8);
    setActive("useBurnFree", true);
    setActive("cdrecordArgs", std::string());
    setActive("mkisofsArgs", std::string("-disable-deep-relocation"));
    setActive("defaultFilesDir", dir + "/none");
    setActive("setSchedulerPath", std::string("/bin/true"));
    setActive("overburnSupport", false);
    cfg.laser = true;
    cfg.imageOnTheFly = false;
    cfg.writerCount = 2;
    // Drive 0 is the writer in these tests and drive 1 the source of copies. Their device names
    // differ so that a mix-up shows in the recorded arguments.
    for (int i = 0; i < 2; ++i) {
      WriterEntry& w = cfg.writers[static_cast<size_t>(i)];
      w.device = i == 0 ? "1,0,0" : "1,1,0";
      w.writerRawDevice = i == 0 ? "/dev/sr0" : "/dev/sr1";
      w.imageFile = dir + "/cdimage" + std::to_string(i) + ".iso";
      w.keyPrefix = "device.TEST-" + std::to_string(i);
      w.writerType = "CD-R, CD-RW";
    }
    // The records outlive a test, so a holder left by an earlier one is cleared before the new
    // lease is taken.
    for (int i = 0; i < kMaxWriters; ++i) writerStatus(i).holderThread = 0;
    WriterStatus& w = writerStatus(0);
    w.resetMedium();
    // Set after resetMedium and together with the useBurnFree setting; the expected
    // driveropts=burnfree depends on it.
    w.burnFree = true;
    // The lease names the current thread as holder. DriversNeedAHeldWriter relies on that to show
    // that the name in the record alone does not make a writer.
    writerLease = DriveLease(0, nullptr, 0, Thread::currentNumber());
    ASSERT_EQ(w.activity.load(), kReserved);
    ctx.writer = &writerLease;

    session.dir = dir + "/session";
    mkdir(session.dir.c_str(), 0700);
    // A track that is a directory makes a data session. Tests switch to an image or an audio
    // session by putting .iso or .wav names here, and those files need not exist because the
    // scripts do not open them.
    session.tracks = {session.dir + "/track001"};
    mkdir(session.tracks[0].c_str(), 0700);
    ctx.session = &session;
    ctx.userName = "alice";
  }
  // Also runs when SetUp skipped the test. Releasing a lease that holds nothing is harmless, so
  // readerLease needs no check in tests without a copy.
  void TearDown() override {
    readerLease.release();
    writerLease.release();
    vdtest::removeTree(dir);
  }

  // An executable stand-in: records its arguments (one per line, calls
  // separated by "--") in name.calls, then runs body.
  std::string tool(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream out(path);
    // The arguments are appended, so several runs of one script add up in its .calls file. Tests
    // give a script a new name, such as cdrecord2, when they want a fresh count. The body comes
    // last, which makes its exit status the one the driver sees.
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << path << ".calls'\n"
        << "echo -- >> '" << path << ".calls'\n"
        << body << "\n";
    // Closed before a driver starts the script: the buffered text has to reach the file, and a
    // file still open for writing cannot be executed.
    out.close();
    chmod(path.c_str(), 0755);
    return path;
  }
  // Returns a shell command, not the text itself. toStderr sends the captured output to the stream
  // on which the script is to deliver it.
  static std::string cat(const std::string& fixtureName, bool toStderr = false) {
    return "cat '" + test::fixture(fixtureName) + "'" + (toStderr ? " >&2" : "");
  }
  // Splits the record into one argument list per run. An argument that is itself "--" or contains
  // a line break would be split wrongly, so scripts must not be given one.
  std::vector<Args> calls(const std::string& name) {
    // Starts with one open list, and each "--" line closes the current list and opens the next.
    // The lines -inq, -V, -- give {-inq, -V} and an empty list.
    std::vector<Args> out(1);
    std::ifstream in(dir + "/" + name + ".calls");
    std::string line;
    while (std::getline(in, line)) {
      if (line == "--") out.emplace_back();
      else out.back().push_back(line);
    }
    // Drops the list opened by the last "--". When the script did not run, there is no file and
    // the single initial list goes, which leaves no calls.
    out.pop_back();
    return out;
  }
  static bool contains(const Args& a, const std::string& s) {
    return std::find(a.begin(), a.end(), s) != a.end();
  }
  // Gives "" when nothing was thrown, so comparing with "" asserts success. Exceptions of other
  // types pass through and fail the test.
  std::string thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  // The drivers read only the context's configuration: each test has its own.
  void setActive(const std::string& key, Value value) {
    // Both values are set alike, so a driver gets the test's value whichever of the two it reads.
    ConfigItem& item = cfg.item(cfg.getItemIndex(key));
    item.configuredValue = value;
    item.activeValue = value;
  }

  std::string dir;
  Config cfg;
  test::RecordingChannel channel;
  JobOptions options;
  // Members are built in the order of declaration, so channel, options and cfg must stay above
  // ctx. It refers to them, which is why changes a test makes to options or cfg later still reach
  // the driver.
  BurnContext ctx{channel, options, cfg};
  DriveLease writerLease, readerLease;
  // The copy's reader: drive 1, held by the job's lease.
  void leaseReader() {
    readerLease = DriveLease(1, nullptr, 0, 0);
    ctx.reader = &readerLease;
  }
  BurnSession session;
};

TEST_F(Drivers, DataWriteFromTheImageFile) {
  // Leaving the disc open is what puts -multi on the command line.
  options.closeCD = false;
  setActive("cdrecordInternalPath", tool("cdrecord", cat("write_tao.out") + "; exit 0"));
  run_cdrecord2(ctx);
  std::vector<Args> c = calls("cdrecord");
  ASSERT_EQ(c.size(), 1u);
  Args expected = {"dev=1,0,0", "driveropts=burnfree", "-multi", "speed=8", "-v", "-data",
                   dir + "/cdimage0.iso"};
  EXPECT_EQ(c[0], expected);
  EXPECT_TRUE(channel.has("HINT", "capacity 719692 719692 647648"));
  EXPECT_TRUE(channel.has("HINT", "Track 01: 24 of 48"));
  EXPECT_TRUE(channel.has("HINT", "fixating"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 100"));
  EXPECT_TRUE(channel.has("HINT", "CD was closed"));
  EXPECT_FALSE(channel.texts("CDRECORD").empty());
  EXPECT_EQ(writerStatus(0).percentDone, 100);
  // The driver leaves the record at its last activity; it becomes free when the lease is released.
  EXPECT_EQ(writerStatus(0).activity, kFixating);
  EXPECT_GT(writerStatus(0).writingStart.load(), 0);
}

// The daemon's own configuration names other drives and tools: a driver
// that reached for it instead of the context's would run them.
TEST_F(Drivers, DriversReadOnlyTheContextsConfiguration) {
  // Saves the two global settings and puts them back when the scope ends, also when an ASSERT
  // leaves the test early. Without that, later tests would see the foreign drive.
  struct Saved {
    WriterEntry writer = config.writers[0];
    int count = config.writerCount;
    ~Saved() {
      config.writers[0] = writer;
      config.writerCount = count;
    }
  } saved;
  // None of these values may turn up in the recorded arguments. Device 9,9,9 or other.iso there
  // would mean that the global configuration was read.
  config.writers[0].device = "9,9,9";
  config.writers[0].imageFile = dir + "/other.iso";
  config.writerCount = 1;
  setActive("cdrecordInternalPath", tool("cdrecord", cat("write_tao.out")));
  options.closeCD = true;
  run_cdrecord2(ctx);
  session.tracks = {session.dir + "/track001.iso"};
  setActive("growisofsPath", tool("growisofs", "exit 0"));
  // Going through thrown turns a driver exception into a readable failure that shows its message.
  ASSERT_EQ(thrown([&] { growisofs(ctx); }), "");
  EXPECT_EQ(calls("cdrecord").at(0),
            (Args{"dev=1,0,0", "driveropts=burnfree", "speed=8", "-v", "-data",
                  dir + "/cdimage0.iso"}));
  EXPECT_EQ(calls("growisofs").at(0).at(1), "/dev/sr0=" + session.tracks[0]);
}

TEST_F(Drivers, WriteOptionsFollowTheJobAndTheSettings) {
  setActive("cdrecordInternalPath", tool("cdrecord", cat("write_tao.out")));
  // The two blanks are deliberate: splitting the setting must not yield an empty argument between
  // -immed and fs=8m.
  setActive("cdrecordArgs", std::string("-immed  fs=8m"));
  setActive("gracetime", 3);
  options.overburn = true;
  options.laserOff = true;
  options.closeCD = true;
  options.speed = 4;
  // Without this flag in the record, driveropts=burnfree has to disappear although the useBurnFree
  // setting is still on.
  writerStatus(0).burnFree = false;
  run_cdrecord2(ctx);
  Args expected = {"dev=1,0,0", "-immed", "fs=8m", "-dao", "-overburn", "-dummy", "gracetime=3",
                   "speed=4", "-v", "-data", dir + "/cdimage0.iso"};
  EXPECT_EQ(calls("cdrecord").at(0), expected);
}

TEST_F(Drivers, AudioAndImageSessionsNameTheirTracks) {
  setActive("cdrecordInternalPath", tool("cdrecord", cat("audio_write.out")));
  // Names ending in .wav make an audio session: the command gets -pad, -text and -useinfo and
  // lists every track, with no -data.
  session.tracks = {session.dir + "/track001.wav", session.dir + "/track002.wav"};
  options.DAO = true;
  options.trackInfoFiles = true;
  options.closeCD = true;
  run_cdrecord2(ctx);
  Args audio = {"dev=1,0,0", "driveropts=burnfree", "speed=8", "-v", "-pad", "-dao", "-text",
                "-useinfo", session.tracks[0], session.tracks[1]};
  EXPECT_EQ(calls("cdrecord").at(0), audio);

  // The options are unchanged, yet a single .iso track must drop -dao, -text and -useinfo again.
  // The same script runs a second time, so its arguments are entry 1.
  session.tracks = {session.dir + "/track001.iso"};
  run_cdrecord2(ctx);
  Args image = {"dev=1,0,0", "driveropts=burnfree", "speed=8", "-v", "-data", "-pad",
                session.tracks[0]};
  EXPECT_EQ(calls("cdrecord").at(1), image);
}

TEST_F(Drivers, OnTheFlyPipesTheImageIntoCdrecord) {
  cfg.imageOnTheFly = true;
  // 300 sectors of 2048 bytes are the 614400 bytes that the mkisofs script writes. The expected
  // padsize of 212 sectors brings the total to 512.
  writerStatus(0).imageSize = 300;
  writerStatus(0).isBlank = 1;
  // cdrecord counts what arrives on its standard input
  setActive("cdrecordInternalPath",
            tool("cdrecord", "wc -c > '" + dir + "/received'; " + cat("write_tao.out")));
  setActive("mkisofsInternalPath",
            tool("mkisofs", "head -c 614400 /dev/zero; echo ' 50.00% done' >&2"));
  run_cdrecord2(ctx);
  Args c = calls("cdrecord").at(0);
  // Just the last five arguments are compared, the ones that concern reading from standard input.
  Args tail(c.end() - 5, c.end());
  EXPECT_EQ(tail, (Args{"tsize=300s", "-waiti", "padsize=212s", "-data", "-"}));
  std::ifstream received(dir + "/received");
  long bytes = 0;
  received >> bytes;
  // wc prints its count at end of input, so this also shows that the driver closes the pipe once
  // the image is through.
  EXPECT_EQ(bytes, 614400);
  Args m = calls("mkisofs").at(0);
  // The image goes to standard output, so no output file may be named.
  EXPECT_FALSE(contains(m, "-o"));
  EXPECT_EQ(m.back(), ".");
  EXPECT_TRUE(channel.has("HINT", "CD was closed"));

  // At 600 sectors no padding is expected. The mkisofs script still writes 614400 bytes, which
  // does not matter because just the command line is checked here.
  writerStatus(0).imageSize = 600;
  run_cdrecord2(ctx);
  Args big = calls("cdrecord").at(1);
  EXPECT_EQ(big[big.size() - 3], "-waiti");  // no padsize for 600 sectors
  EXPECT_EQ(big[big.size() - 4], "tsize=600s");
}

TEST_F(Drivers, OnTheFlyWithDescriptorsAbove1024) {
  // A daemon serving many connections: the tools' pipes get numbers that
  // no fd_set can hold.
  test::DescriptorLimit limit;
  // Skipped where the system does not let the process have enough descriptors, since the test
  // would then prove nothing.
  if (!limit.reason().empty()) GTEST_SKIP() << limit.reason();
  // Occupies the low numbers for the length of the test, so that pipes opened by the driver land
  // above them.
  test::LowDescriptorsTaken low(1100);
  ASSERT_TRUE(low.reached());
  cfg.imageOnTheFly = true;
  writerStatus(0).imageSize = 300;
  writerStatus(0).isBlank = 1;
  setActive("cdrecordInternalPath",
            tool("cdrecord", "wc -c > '" + dir + "/received'; " + cat("write_tao.out")));
  setActive("mkisofsInternalPath",
            tool("mkisofs", "head -c 614400 /dev/zero; echo ' 50.00% done' >&2"));
  run_cdrecord2(ctx);
  std::ifstream received(dir + "/received");
  long bytes = 0;
  received >> bytes;
  EXPECT_EQ(bytes, 614400);
  EXPECT_TRUE(channel.has("HINT", "Track 01: 24 of 48"));
  EXPECT_TRUE(channel.has("HINT", "CD was closed"));
  // Compares the complete list of lines, so a line lost, doubled or moved on the way through the
  // high descriptors is noticed.
  EXPECT_EQ(channel.texts("CDRECORD"), test::fixtureLines("write_tao.out"));
}

TEST_F(Drivers, FixatingWaitOnDescriptorsAbove1024) {
  test::DescriptorLimit limit;
  if (!limit.reason().empty()) GTEST_SKIP() << limit.reason();
  test::LowDescriptorsTaken low(1100);
  ASSERT_TRUE(low.reached());
  // One-second waits while the tool is silent: the simulated progress.
  setActive("cdrecordInternalPath",
            tool("cdrecord", "grep -v 'Fixating time' '" + test::fixture("write_tao.out") +
                                 "'; sleep 3; echo 'Fixating time:    3.000s'"));
  run_cdrecord2(ctx);
  EXPECT_TRUE(channel.has("HINT", "percentDone 25"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 50"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 100"));
}

TEST_F(Drivers, NoRoomForAnotherSessionRestartsWithoutMulti) {
  // With -multi the stand-in reports 11249 free blocks and waits at the
  // last chance; without it it writes.
  std::string full =
      "echo 'Blocks total: 359846 Blocks current: 338680 Blocks remaining: 11249'; "
      "echo 'Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.'; "
      "echo 'Last chance to quit, starting real write in    9 seconds.'; exec sleep 20";
  // Blanks around the argument list let the pattern match -multi as a whole word, even as first or
  // last argument. With exec the sleep takes over the shell's process, so stopping the tool leaves
  // no child that keeps the pipe open.
  setActive("cdrecordInternalPath",
            tool("cdrecord", "case \" $* \" in *' -multi '*) " + full + ";; *) " +
                                 cat("write_tao.out") + ";; esac"));
  options.closeCD = false;
  time_t started = time(nullptr);
  run_cdrecord(ctx);
  // The script would sleep for 20 seconds, so staying under 10 proves that the driver ended it.
  EXPECT_LT(time(nullptr) - started, 10);  // the first run was stopped, not waited for
  std::vector<Args> c = calls("cdrecord");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_TRUE(contains(c[0], "-multi"));
  EXPECT_FALSE(contains(c[1], "-multi"));
  // The driver changes the job's own option, so that whatever follows in the job knows the disc
  // was closed.
  EXPECT_TRUE(options.closeCD);
}

TEST_F(Drivers, FailuresCarryTheSenseTextOrAFallback) {
  setActive("cdrecordInternalPath",
            tool("cdrecord", cat("werr_cd.out") + "; " + cat("werr_cd.err", true) + "; exit 254"));
  // The message comes from the tool's output. The next script prints nothing usable and gets the
  // fallback text. The third is still asleep when the driver decides, from the output so far, that
  // the data may not fit.
  EXPECT_EQ(thrown([&] { run_cdrecord(ctx); }), "write error");
  setActive("cdrecordInternalPath", tool("cdrecord2", "echo nothing; exit 255"));
  EXPECT_EQ(thrown([&] { run_cdrecord(ctx); }), "unknown cdrecord error");
  setActive("cdrecordInternalPath",
            tool("cdrecord3", cat("big_write.out") + "; " + cat("big_write.err", true) +
                                  "; echo 'Last chance to quit'; exec sleep 20"));
  EXPECT_EQ(thrown([&] { run_cdrecord(ctx); }), "may not fit");
}

TEST_F(Drivers, FixatingProgressIsSimulatedWhileTheToolIsSilent) {
  // speed 40 on a first session of a CD-R: an estimate of 4 seconds
  setActive("cdrecordInternalPath",
            tool("cdrecord", "grep -v 'Fixating time' '" + test::fixture("write_tao.out") +
                                 "'; sleep 3; echo 'Fixating time:    3.000s'"));
  // The script holds back its "Fixating time" line for 3 seconds. With an estimate of 4 seconds
  // each silent second counts for 25 percent, so 25 and 50 appear before the tool's own line
  // brings 100.
  run_cdrecord2(ctx);
  EXPECT_TRUE(channel.has("HINT", "percentDone 25"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 50"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 100"));
  // One step beyond the estimate would be 125; the simulated value must not pass 100.
  EXPECT_FALSE(channel.has("HINT", "percentDone 125"));
}

TEST_F(Drivers, BlankingEstimatesWhileTheToolWorks) {
  // The two silent seconds at the start give the driver time to send estimates before the tool
  // prints anything.
  setActive("cdrecordInternalPath", tool("cdrecord", "sleep 2; " + cat("rw_blank_fast.out")));
  // The speed in the record does not reach the command line, which is expected to carry the
  // configured default of 8.
  writerStatus(0).writingSpeed = 4;
  run_cdrecordBlank(ctx, "fast");
  Args expected = {"dev=1,0,0", "blank=fast", "speed=8", "-v"};
  EXPECT_EQ(calls("cdrecord").at(0), expected);
  std::vector<std::string> hints = channel.texts("HINT");
  ASSERT_GE(hints.size(), 2u);
  // The first estimate depends on timing, so just its beginning is checked, while the closing
  // value is exact.
  EXPECT_EQ(hints.front().rfind("percentDone ", 0), 0u);
  EXPECT_EQ(hints.back(), "percentDone 100.000000");
  EXPECT_EQ(writerStatus(0).isBlank, 1);
  EXPECT_EQ(writerStatus(0).percentDone, 100);
}

TEST_F(Drivers, CopyReadsTheReadersRawDevice) {
  setActive("cdrecordInternalPath", tool("cdrecord", cat("write_tao.out")));
  // Without this lease the copy has no source drive. The expected last argument is the raw device
  // of drive 1, not that of the writer.
  leaseReader();
  options.closeCD = false;
  run_cdrecordCopy(ctx);
  Args expected = {"dev=1,0,0", "driveropts=burnfree", "-multi", "speed=8", "-v", "-isosize",
                   "/dev/sr1"};
  EXPECT_EQ(calls("cdrecord").at(0), expected);
  EXPECT_TRUE(channel.has("HINT", "Track 01: 48 of 48"));
}

TEST_F(Drivers, CdrdaoCopyCommandLine) {
  setActive("cdrdaoInternalPath", tool("cdrdao", cat("cdd_copy_otf.err", true) + "; exit 3"));
  leaseReader();
  // Turning the laser off in the configuration, not in the job's options, is what adds --simulate
  // here.
  cfg.laser = false;
  run_cdrdaoCopy(ctx);  // the exit status is not examined
  Args expected = {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                   "generic-mmc", "--simulate", "--speed", "8", "-v", "2", "--source-device",
                   "1,1,0", "--device", "1,0,0"};
  EXPECT_EQ(calls("cdrdao").at(0), expected);
  EXPECT_EQ(writerStatus(0).dataCopy, 1);
  EXPECT_TRUE(channel.has("HINT", "Track 01: 55 of 55"));
  EXPECT_EQ(writerStatus(0).percentDone, 100);
}

// cdrdao ends its progress lines with CR; the FIFO fill it reports reaches
// the writer's record, where the store looks before accepting uploads.
TEST_F(Drivers, CdrdaoCopyReportsTheFifoFill) {
  const std::string output = dir + "/cdrdao-progress.err";
  {
    std::ofstream out(output, std::ios::binary);
    // The three progress lines end in CR alone, so they are seen one by one only if CR ends a
    // line. Each carries two percentages, and the first of them is the one recorded.
    out << "Writing track 01 (mode MODE1_RAW/MODE1_RAW )...\n"
           "Wrote 1 of 55 MB (Buffers 100%  99%).\r"
           "Wrote 2 of 55 MB (Buffers  61%  99%).\r"
           "Wrote 3 of 55 MB (Buffers  12%  99%).\r";
  }
  setActive("cdrdaoInternalPath", tool("cdrdao", "cat '" + output + "' >&2"));
  leaseReader();
  run_cdrdaoCopy(ctx);
  EXPECT_TRUE(channel.has("HINT", "Track 01: 3 of 55"));
  // The last line replaces the earlier values 100 and 61.
  EXPECT_EQ(writerStatus(0).fifoLevel, 12);
  // Integer division: 300 / 55 gives 5 percent.
  EXPECT_EQ(writerStatus(0).percentDone, 3 * 100 / 55);
}

TEST_F(Drivers, MultisessionInfo) {
  // The tool prints the start of the last session and the start of the next one, in sectors.
  setActive("cdrecordInternalPath", tool("cdrecord", "echo 0,11702"));
  readMultisessionInfo(ctx);
  EXPECT_EQ(writerStatus(0).lastSessionStart, 0);
  EXPECT_EQ(writerStatus(0).nextSessionStart, 11702);
  // The hint carries twice the sector number, 2 * 11702 = 23404, which is the offset in kilobytes
  // at 2048 bytes per sector.
  EXPECT_TRUE(channel.has("HINT", "msinfo 0 23404"));
  EXPECT_EQ(calls("cdrecord").at(0), (Args{"dev=1,0,0", "-msinfo"}));

  // For a blank disc the tool gives no pair of numbers, and the next session then starts at 0. The
  // value 11702 from the run above must not survive.
  setActive("cdrecordInternalPath", tool("cdrecord2", cat("msinfo_blank.err", true)));
  readMultisessionInfo(ctx);
  EXPECT_EQ(writerStatus(0).nextSessionStart, 0);

  // The next session cannot start before the last one, so 9,3 is refused.
  setActive("cdrecordInternalPath", tool("cdrecord3", "echo 9,3"));
  EXPECT_EQ(thrown([&] { readMultisessionInfo(ctx); }), "invalid session offset");
}

TEST_F(Drivers, TocOfASecondSessionDisc) {
  setActive("cdrecordInternalPath", tool("cdrecord", cat("ms2_toc.out")));
  // Cleared first, so that the check below shows that reading the table of contents sets it from
  // the output.
  writerStatus(0).burnFree = false;
  readTOC(ctx);
  EXPECT_EQ(writerStatus(0).isBlank, 0);
  EXPECT_EQ(writerStatus(0).lastSessionStart, 21166);
  EXPECT_TRUE(writerStatus(0).burnFree);

  setActive("cdrecordInternalPath",
            tool("cdrecord2", cat("toc_blank.out") + "; " + cat("toc_blank.err", true)));
  readTOC(ctx);
  EXPECT_EQ(writerStatus(0).isBlank, 1);
  // -1 stands for no session, since 0 is a valid start.
  EXPECT_EQ(writerStatus(0).lastSessionStart, -1);

  writerStatus(0).setMediumType("DVD+R");  // DVDs get is-blank from mediainfo
  writerStatus(0).isBlank = 0;
  // The script still reports a blank disc, yet isBlank keeps the 0 set above.
  readTOC(ctx);
  EXPECT_EQ(writerStatus(0).isBlank, 0);
}

TEST_F(Drivers, NoDiscOpensTheTrayOfAnEmptyDrive) {
  setActive("cdrecordInternalPath",
            tool("cdrecord", "case \"$*\" in *-inq*) " + cat("nm_V_atip.err", true) +
                                 "; exit 255;; esac"));
  // Only inquiries fail in this script; for -eject no case matches and it ends with 0. The result
  // 1 means that there is no disc.
  EXPECT_EQ(noDisc(ctx, true), 1);
  std::vector<Args> c = calls("cdrecord");
  // probe, probe, then the eject's inquiry and the eject itself
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], (Args{"dev=1,0,0", "-inq", "-V"}));
  EXPECT_EQ(c[3], (Args{"dev=1,0,0", "-eject"}));

  // The same function has to return 0 once the probe finds a disc.
  setActive("cdrecordInternalPath", tool("cdrecord2", "cat '" + test::fixture("V_atip.err") + "'"));
  EXPECT_EQ(noDisc(ctx, true), 0);
}

TEST_F(Drivers, IsoHeaderGivesThePreparer) {
  setActive("verifyPath", tool("verify", "echo 'volume ID = X'; echo 'preparer ID = Key: alice, VIDivovad Pro 4.2.1'"));
  // The start of the last session is handed to the tool as the sector to read from, as the
  // recorded arguments show.
  writerStatus(0).lastSessionStart = 21166;
  readISOHeader(ctx);
  // Everything after the label is kept, including the colon and the comma inside the value.
  EXPECT_EQ(writerStatus(0).preparerId(), "Key: alice, VIDivovad Pro 4.2.1");
  EXPECT_EQ(calls("verify").at(0), (Args{"-readISOHeader", "21166", "/dev/sr0"}));
}

TEST_F(Drivers, VerifyCountsErrorsAndHonoursCancel) {
  setActive("simulation", true);  // no readcd run
  setActive("cdrecordSimulationPath", tool("cdrecord", "exit 0"));
  std::string body =
      "echo '350 MB, 12 MB/s'; echo 'error: sector 17 differs'; echo 'error: file a'; exit 1";
  setActive("verifySimulationPath", tool("verify", body));
  writerStatus(0).sectorSize = 2048;
  writerStatus(0).blocksCurrent = 359846;
  // Current minus remaining is the written amount: 700 * 512 blocks of 2048 bytes are 700 MB. The
  // script reports 350 MB, hence 50 percent.
  writerStatus(0).blocksRemaining = 359846 - 700 * 512;
  // The number comes from counting the lines that begin with "error:", two in this script.
  EXPECT_EQ(thrown([&] { verify(ctx); }), "2 verify errors");
  EXPECT_TRUE(channel.has("HINT", "verifying"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 50"));
  EXPECT_TRUE(channel.has("ZODuvirud", "error: file a"));
  EXPECT_EQ(writerStatus(0).activity, kVerifying);
  Args v = calls("verify").at(0);
  EXPECT_EQ(v, (Args{session.tracks[0], "/dev/sr0"}));  // the speed setting was made
  // The item did not have to exist before: verifying a CD creates it under the drive's key prefix.
  EXPECT_GE(cfg.findItem("device.TEST-0.CD"), 0);
  // the tray was opened and closed so that the drive reads the new disc
  std::vector<Args> c = calls("cdrecord");
  EXPECT_TRUE(contains(c.back(), "-load"));

  // an image session: its tool's last line is the failure
  session.tracks = {session.dir + "/track001.iso"};
  setActive("verifySimulationPath", tool("verify2", "echo 'error: x'; echo 'compare failed'; exit 1"));
  // In contrast to the data session above, the error lines are not counted and the closing line
  // becomes the message.
  EXPECT_EQ(thrown([&] { verify(ctx); }), "compare failed");

  // cancelled by the client: no failure, the tool is stopped
  setActive("verifySimulationPath", tool("verify3", "echo '1 MB, 1'; exec sleep 20"));
  // The channel reports a cancel as soon as its poll count exceeds this value, so 0 cancels at the
  // first poll.
  channel.cancelAfter = 0;
  time_t started = time(nullptr);
  EXPECT_EQ(thrown([&] { verify(ctx); }), "");
  EXPECT_LT(time(nullptr) - started, 10);

  // audio sessions and laser-off writes are not verified
  session.tracks = {session.dir + "/track001.wav"};
  EXPECT_EQ(thrown([&] { verify(ctx); }), "");
  // The cancel is still in force, so the empty message alone proves little. The count does: 1 is
  // the earlier cancelled run, and the audio session added none.
  EXPECT_EQ(calls("verify3").size(), 1u);
}

TEST_F(Drivers, GrowisofsAppendsADataSession) {
  setActive("growisofsPath", tool("growisofs", cat("g5_M.out") + "; " + cat("g5_M.err", true)));
  setActive("mkisofsInternalPath", std::string("/usr/bin/genisoimage"));
  writerStatus(0).setMediumType("DVD+R");
  // A disc that already has data is extended with -M; a new one would be started with -Z.
  writerStatus(0).isBlank = 0;
  options.speed = 4;
  options.joliet = true;
  growisofs(ctx);
  Args g = calls("growisofs").at(0);
  ASSERT_GE(g.size(), 5u);
  EXPECT_EQ((Args(g.begin(), g.begin() + 4)),
            (Args{"-M", "/dev/sr0", "-use-the-force-luke=notray", "-speed=4"}));
  EXPECT_EQ(g[4], "-disable-deep-relocation");
  // growisofs handles the output and the session offsets itself, so -o and -C must not be among
  // the image options passed through it.
  EXPECT_FALSE(contains(g, "-o"));
  EXPECT_FALSE(contains(g, "-C"));
  EXPECT_EQ(g.back(), ".");
  // growisofs learns which mkisofs to run from the environment. The driver sets the variable in
  // its own process, so it is visible here.
  EXPECT_STREQ(getenv("MKISOFS"), "/usr/bin/genisoimage");
  EXPECT_TRUE(channel.has("HINT", "growisofs started"));
  EXPECT_TRUE(channel.has("HINT", "capacity 4590208 4540640 4540264"));
  EXPECT_FALSE(ctx.trayFlag);
}

TEST_F(Drivers, GrowisofsWritesAnImageFileAndReportsFailures) {
  session.tracks = {session.dir + "/track001.iso"};
  setActive("growisofsPath", tool("growisofs", cat("g2_Ziso.out")));
  options.format = true;
  growisofs(ctx);
  EXPECT_EQ(calls("growisofs").at(0),
            (Args{"-Z", "/dev/sr0=" + session.tracks[0], "-use-the-force-luke=notray,tty"}));
  EXPECT_TRUE(channel.has("HINT", "percentDone 27.000000"));

  setActive("growisofsPath", tool("growisofs2", cat("werr_dvd.err", true) + "; exit 0"));
  // The script ends with 0, so the failure has to be recognised from the text of the output.
  EXPECT_EQ(thrown([&] { growisofs(ctx); }),
            ":-[ WRITE@LBA=1380h failed with SK=3h/WRITE ERROR]: Input/output error");
  setActive("growisofsPath", tool("growisofs3", "exit 1"));
  EXPECT_EQ(thrown([&] { growisofs(ctx); }), "growisofs failed");
  setActive("growisofsPath", tool("growisofs4", "exit 5"));
  EXPECT_EQ(thrown([&] { growisofs(ctx); }), "");  // other results are only logged
  // killed in the middle of the write, after some progress
  setActive("growisofsPath", tool("growisofs5", cat("g2_Ziso.out") + "; kill -9 $$"));
  // The shell kills itself, so the tool ends by a signal without an exit status. Progress seen
  // before that must not make the run count as a success.
  EXPECT_EQ(thrown([&] { growisofs(ctx); }), "growisofs failed");
}

// The error text may follow unterminated progress text (backspace counters,
// carriage returns); growisofs then still ends with 0.
TEST_F(Drivers, DvdErrorsAfterProgressTextFailTheRun) {
  struct Case {
    const char* output;
    const char* message;
  } cases[] = {
      {"* blanking .\b0.0%\b\b\b\b9.4%:-( unable to TEST UNIT READY: Input/output error\n",
       ":-( unable to TEST UNIT READY: Input/output error"},
      {"* blanking .\b0.0%\b\b\b\b9.4%\b|\b/\b-:-( unable to BLANK: Input/output error\n",
       ":-( unable to BLANK: Input/output error"},
      {"Executing 'builtin_dd if=x20.iso of=/dev/sr0 obs=32k seek=0'\n"
       "    9076736/50728960 (17.9%) @1.0x, remaining 0:32 RBU 100.0% UBU  99.0%\r"
       ":-( write failed: Input/output error\n/dev/sr0: flushing cache\n",
       ":-( write failed: Input/output error"},
  };
  session.tracks = {session.dir + "/track001.iso"};
  // This medium makes run_cdrecordBlank go through growisofs, so both calls below read the same
  // script output.
  options.medium = "DVD+RW";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string output = dir + "/output" + std::to_string(++n);
    {
      // The bytes go through a file and cat because a shell's echo could alter the backspaces and
      // carriage returns.
      std::ofstream out(output, std::ios::binary);
      out << c.output;
    }
    setActive("growisofsPath",
              tool("growisofs" + std::to_string(n), "cat '" + output + "' >&2; exit 0"));
    // The expected message starts at the :-( mark. In the second case a leftover "-" of the
    // spinner stands right before it and has to be cut off.
    EXPECT_EQ(thrown([&] { growisofs(ctx); }), c.message);
    EXPECT_EQ(thrown([&] { run_cdrecordBlank(ctx, "fast"); }), c.message);
  }
}

// A DVD run that fails before its first progress line has written nothing:
// the counters the statistics take the written size from must not keep the
// previous job's figures (the sessions file then showed the whole disc).
TEST_F(Drivers, DvdRunThatFailsAtOnceCountsNothingWritten) {
  session.tracks = {session.dir + "/track001.iso"};
  options.medium = "DVD+RW";
  struct Case {
    const char* name;
    std::function<void()> run;
  } cases[] = {
      {"growisofs", [&] { growisofs(ctx); }},
      {"blanking", [&] { run_cdrecordBlank(ctx, "all"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setActive("growisofsPath", tool("growisofs-fails" + std::to_string(++n), "exit 1"));
    writerStatus(0).blocksRemaining = 0;  // left by an earlier job
    EXPECT_EQ(thrown(c.run), "growisofs failed");
    // Current minus remaining is the amount counted as written. With remaining left at 0 it would
    // be everything the record holds in blocksCurrent.
    EXPECT_EQ(writerStatus(0).blocksCurrent.load() - writerStatus(0).blocksRemaining.load(), 0);
  }
}

TEST_F(Drivers, WriteDvdRetriesWhileTheDeviceCannotBeOpened) {
  session.tracks = {session.dir + "/track001.iso"};
  const std::string counter = dir + "/tries";
  // Each run raises a number kept in a file and fails with 130 while it is below LIMIT, which the
  // test replaces with a figure. The file is needed because every try is a new process.
  std::string body = "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                     counter + "'; if [ $n -lt LIMIT ]; then " + cat("gr_Z.err", true) +
                     "; exit 130; fi; exit 0";
  std::string twice = body;
  // With 3, runs 1 and 2 fail and run 3 succeeds, so three calls are expected and no exception.
  twice.replace(twice.find("LIMIT"), 5, "3");
  setActive("growisofsPath", tool("growisofs", twice));
  writeDVD(ctx);
  EXPECT_EQ(calls("growisofs").size(), 3u);

  // Removes the old count; it would otherwise go on from 3.
  unlink(counter.c_str());
  std::string always = body;
  always.replace(always.find("LIMIT"), 5, "9");
  setActive("growisofsPath", tool("growisofs2", always));
  EXPECT_EQ(thrown([&] { writeDVD(ctx); }), "unable to open /dev/sr0");
  // With a limit of 9 each try fails. The driver gives up after the third and passes on the text
  // of the last failure.
  EXPECT_EQ(calls("growisofs2").size(), 3u);
}

TEST_F(Drivers, BlankDvdIsFormattedFirst) {
  session.tracks = {session.dir + "/track001.iso"};
  setActive("dvd+rw-formatPath", tool("format", cat("g4_fmt.err", true)));
  setActive("growisofsPath", tool("growisofs", "exit 0"));
  writerStatus(0).setMediumType("DVD+RW");
  writerStatus(0).isBlank = 1;
  writeDVD(ctx);
  EXPECT_EQ(calls("format").at(0), (Args{"/dev/sr0"}));
  EXPECT_TRUE(channel.has("HINT", "dvd-format started"));
  EXPECT_TRUE(channel.has("HINT", "percentDone 83.400000"));
  // An explicit request to format adds -force; the first run formatted without it because the disc
  // was blank.
  options.format = true;
  writeDVD(ctx);
  EXPECT_EQ(calls("format").at(1), (Args{"-force", "/dev/sr0"}));
}

TEST_F(Drivers, DvdBlankingWithZeros) {
  options.medium = "DVD+RW";
  // 1048576 of 4194304 is the 25 percent expected in the hint.
  setActive("growisofsPath", tool("growisofs", "echo '1048576/4194304 (25.0%)'"));
  run_cdrecordBlank(ctx, "all");
  EXPECT_EQ(calls("growisofs").at(0),
            (Args{"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"}));
  EXPECT_TRUE(channel.has("HINT", "percentDone 25.000000"));
  EXPECT_EQ(writerStatus(0).activity, kBlanking);
  EXPECT_EQ(writerStatus(0).blocksTotal, kDVDBlocks);
}

TEST_F(Drivers, MediainfoSetsTheTypeOrCopiesTheRequestInSimulation) {
  setActive("dvd+rw-mediainfoPath", tool("mediainfo", cat("g5_mi.out")));
  run_DVDplusRW_mediainfo(ctx);
  EXPECT_EQ(writerStatus(0).mediumType(), "DVD+R");
  EXPECT_EQ(writerStatus(0).isBlank, 1);
  setActive("simulation", true);
  options.medium = "DVD-RW";
  run_DVDplusRW_mediainfo(ctx);
  EXPECT_EQ(writerStatus(0).mediumType(), "DVD-RW");
  // Still the one call from the first half: in simulation the requested medium is copied and the
  // tool is not started.
  EXPECT_EQ(calls("mediainfo").size(), 1u);
}

// The drivers work on the context's lease only: a record that names the
// calling thread as its holder is no writer of theirs.
TEST_F(Drivers, DriversNeedAHeldWriter) {
  ctx.writer = nullptr;
  // The record still names this thread, so the refusals below can come only from the missing lease
  // in the context.
  ASSERT_EQ(writerStatus(0).holderThread.load(), Thread::currentNumber());
  EXPECT_EQ(thrown([&] { run_cdrecord2(ctx); }), "Internal error: Has no writer");
  EXPECT_EQ(thrown([&] { run_mkisofs(ctx); }), "Internal error: Has no writer");
  EXPECT_EQ(thrown([&] { growisofs(ctx); }), "Internal error: Has no writer");
}


TEST_F(Drivers, MediumSupportAndWriterReport) {
  cfg.writers[0].maxSpeeds = {1, 40, 24, 8, 0, 0, 8, 8};
  cfg.writers[1].maxSpeeds = {1, 40, 24, 0, 0, 0, 0, 0};
  setActive("DVDSupport", true);
  EXPECT_EQ(getSupportedMedia(cfg), "DVD+R DVD+RW");
  EXPECT_EQ(thrown([&] { checkMediumSupport("DVD+R", cfg); }), "");
  // With support on, the message blames the missing drive; with it off, the setting is blamed
  // although a drive could write the medium.
  EXPECT_EQ(thrown([&] { checkMediumSupport("DVD-R", cfg); }), "No DVD-R writer available!");
  setActive("DVDSupport", false);
  EXPECT_EQ(thrown([&] { checkMediumSupport("DVD+R", cfg); }), "DVD+R support disabled!");

  setActive("DVDSupport", true);
  setActive("managedAccounts", false);
  setActive("saveImageAs", true);
  setActive("writeProtection", true);
  sendClientOptions(channel, cfg);
  // One hint for the media and one for each option that is on; managedAccounts is off and does not
  // appear.
  EXPECT_EQ(channel.texts("HINT"), (std::vector<std::string>{"DVD+R DVD+RW", "saveImageAs",
                                                             "writeProtection"}));

  setActive("showUsers", true);
  // 125 seconds are 00:02:05. The check below stops before the last digit, because a few seconds
  // may pass until the report is made.
  writerStatus(0).reservedUntil = time(nullptr) + 125;
  writerStatus(1).activity = kWriting;
  writerStatus(1).percentDone = 42;
  reportWriterStatus(channel, [](int i) { return i == 0 ? "alice@127.0.0.1" : "?"; }, cfg);
  std::vector<std::string> report = channel.texts("199");
  // Numbered messages are recorded under their code as text, so "199" picks the report lines.
  // Drives are counted from 1 there, from 0 in the records.
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0].rfind("1 CD-R, CD-RW reserved by alice@127.0.0.1 00:02:0", 0), 0u) << report[0];
  EXPECT_EQ(report[1], "2 CD-R, CD-RW writing 42%");
  // No lease covers drive 1 here, so TearDown would leave it marked as writing for later tests.
  writerStatus(1).activity = kFree;
}

// Runs the image drivers with the real genisoimage, because the tests look into the finished
// image. The session gets one ordinary file and one placeholder, a file that the client keeps and
// whose content need not be sent.
class ImageDrivers : public Drivers {
 protected:
  void SetUp() override {
    Drivers::SetUp();
    // Skipping in SetUp also keeps the test body from running; TearDown still removes the
    // directory.
    if (access("/usr/bin/genisoimage", X_OK) != 0) GTEST_SKIP() << "genisoimage is not installed";
    setActive("mkisofsInternalPath", std::string("/usr/bin/genisoimage"));
    options.volumeID = "TESTVOL";
    options.joliet = true;
    options.rockRidge = true;
    const std::string root = session.tracks[0];
    content.resize(10000);
    // Steps of 7 modulo 26 give A, H, O, V, C and so on, a pattern that is easy to find again in
    // the image.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + i * 7 % 26);
    std::ofstream(root + "/big.bin", std::ios::binary) << content;
    std::string header = "///... 5000 ph.txt *";
    // The zeros fill the file up to exactly the 5000 bytes that its header names, so the image
    // reserves the right room. That is three sectors of 2048 bytes.
    std::string placeholder = header + std::string(5000 - header.size(), '\0');
    std::ofstream(root + "/ph.txt", std::ios::binary) << placeholder;
  }
  std::string content;
};

TEST_F(ImageDrivers, StreamsTheImageAndSparesPlaceholders) {
  ctx.writer = nullptr;  // an image for the client: no writer
  createISOImage(ctx);
  EXPECT_EQ(channel.okReplies, std::vector<std::string>{"cdrecord success"});
  // The placeholder is announced to the client by size and name, so that it can fill in the
  // content itself.
  EXPECT_EQ(channel.texts("702"), std::vector<std::string>{"5000 ph.txt"});
  for (const char* h : {"writer reserved", "CD detected", "making image"})
    EXPECT_TRUE(channel.has("HINT", h)) << h;

  // Rebuild the image from the wire bytes: "701 sector N\n" + 2048 bytes.
  std::map<int, std::string> sectors;
  size_t pos = 0;
  int previous = 0, gaps = 0, gapSize = 0;
  while (pos < channel.raw.size()) {
    size_t eol = channel.raw.find('\n', pos);
    ASSERT_NE(eol, std::string::npos);
    std::string line = channel.raw.substr(pos, eol - pos);
    ASSERT_EQ(line.rfind("701 sector ", 0), 0u) << line;
    // The number starts after the 11 characters of "701 sector ".
    int number = std::stoi(line.substr(11));
    // Sectors must arrive in rising order, counted from 1; previous starts at 0 for that reason.
    ASSERT_GT(number, previous);
    if (number != previous + 1) {
      ++gaps;
      // A jump from 100 to 104 leaves out 101 to 103, so 104 - 100 - 1 = 3.
      gapSize = number - previous - 1;
    }
    previous = number;
    // Checked before the copy, since substr would quietly return a shorter piece at the end of the
    // stream.
    ASSERT_LE(eol + 1 + 2048, channel.raw.size());
    sectors[number] = channel.raw.substr(eol + 1, 2048);
    pos = eol + 1 + 2048;
  }
  EXPECT_EQ(gaps, 1);
  EXPECT_EQ(gapSize, 3);  // the header sector and the two sectors after it
  EXPECT_LT(channel.rawWrites, static_cast<int>(sectors.size()));  // several sectors per write
  std::string image;
  // Sectors left out are filled with zeros so that everything behind them keeps its place in the
  // image.
  for (int n = 1; n <= previous; ++n) image += sectors.count(n) ? sectors[n] : std::string(2048, '\0');
  EXPECT_NE(image.find(content), std::string::npos);
  // Counted from 0, sector 16 holds the descriptor: one type byte, then the mark CD001.
  EXPECT_EQ(image.substr(16 * 2048 + 1, 5), "CD001");  // the primary volume descriptor
}

TEST_F(ImageDrivers, StreamsTheImageOnDescriptorsAbove1024) {
  test::DescriptorLimit limit;
  if (!limit.reason().empty()) GTEST_SKIP() << limit.reason();
  test::LowDescriptorsTaken low(1100);
  ASSERT_TRUE(low.reached());
  ctx.writer = nullptr;
  createISOImage(ctx);
  EXPECT_EQ(channel.okReplies, std::vector<std::string>{"cdrecord success"});
  EXPECT_EQ(channel.texts("702"), std::vector<std::string>{"5000 ph.txt"});
  EXPECT_FALSE(channel.texts("MKISOFS").empty());
  // Only one sector is searched for, because a "701 sector" line stands between sectors on the
  // wire.
  EXPECT_NE(channel.raw.find(content.substr(0, 2048)), std::string::npos);  // its first sector
}

TEST_F(ImageDrivers, TransferLimitAndVanishedPeer) {
  ctx.writer = nullptr;
  // A limit of 0 refuses any image, and no OK reply may have been sent by then.
  setActive("transferLimitMB", 0);
  EXPECT_EQ(thrown([&] { createISOImage(ctx); }),
            "The transfer of image files is currently limited by the owner of the server to 0 MB!");
  EXPECT_TRUE(channel.okReplies.empty());
  setActive("transferLimitMB", 5000);
  // The channel now reports every raw write as failed, which has to end the run with an exception.
  channel.peerGone = true;
  EXPECT_EQ(thrown([&] { createISOImage(ctx); }), "Unexpected end of outStream");
}

TEST_F(ImageDrivers, ImageFileForTheWriter) {
  writerStatus(0).isBlank = 1;
  run_mkisofs(ctx);
  struct stat st;
  ASSERT_EQ(stat(cfg.writers[0].imageFile.c_str(), &st), 0);
  EXPECT_GT(writerStatus(0).kilobytesWritten, 0);
  // The cast comes before the multiplication, so that large sizes are computed in off_t.
  EXPECT_EQ(st.st_size, static_cast<off_t>(writerStatus(0).kilobytesWritten) * 1024);
  EXPECT_EQ(writerStatus(0).activity, kCreatingImage);
  EXPECT_FALSE(channel.texts("MKISOFS").empty());
  EXPECT_EQ(options.volumeID, "TESTVOL");
}

TEST_F(ImageDrivers, MeasuringRunOnTheFly) {
  cfg.imageOnTheFly = true;
  // A blank disc needs no session offsets, so no cdrecord script has to be installed.
  writerStatus(0).isBlank = 1;
  run_mkisofs(ctx);
  // The run only determines the size of the image, which cdrecord must be told before the data
  // arrives.
  EXPECT_GT(writerStatus(0).imageSize, 0);
  struct stat st;
  EXPECT_NE(stat(cfg.writers[0].imageFile.c_str(), &st), 0);  // nothing written

  // The tool rejects the unknown option, which shows that a failed measuring run is reported and
  // not taken for an empty image.
  setActive("mkisofsArgs", std::string("-no-such-option"));
  EXPECT_EQ(thrown([&] { run_mkisofs(ctx); }), "can't make CD-image");
}

TEST_F(ImageDrivers, AppendableCdReadsTheMultisessionInfoFirst) {
  setActive("cdrecordInternalPath", tool("cdrecord", "echo 0,11702"));
  setActive("mkisofsInternalPath", tool("mkisofs", "exit 0"));
  // A disc that is not blank makes run_mkisofs ask cdrecord for the offsets first.
  writerStatus(0).isBlank = 0;
  run_mkisofs(ctx);
  Args m = calls("mkisofs").at(0);
  auto c = std::find(m.begin(), m.end(), "-C");
  ASSERT_NE(c, m.end());
  // The pair is passed on as the tool printed it, in sectors, while the hint below holds the
  // doubled number. -M names the drive from which the earlier session is read.
  EXPECT_EQ(*(c + 1), "0,11702");
  EXPECT_EQ(*(c + 2), "-M");
  EXPECT_EQ(*(c + 3), "1,0,0");
  EXPECT_TRUE(channel.has("HINT", "msinfo 0 23404"));
}

}  // namespace
}  // namespace vd
