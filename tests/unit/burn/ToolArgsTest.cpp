// The command lines of the writing tools, built without running anything.
// Each case names the job options and settings that differ from the
// defaults and the whole argument list the tool must get.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "BurnTestSupport.h"
#include "burn/Mkisofs.h"
#include "burn/ToolArgs.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "runtime/Version.h"

namespace vd {
namespace {

// A writer table with a writer (0) and a reader (1), a held writer record
// and a session folder; one per case, so that no case inherits another's
// settings.
struct Bench {
  Bench() {
    char tmpl[] = "/tmp/toolargsXXXXXX";
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // string literal.
    if (!mkdtemp(tmpl)) throw Exception("mkdtemp failed");
    dir = tmpl;
    cfg.addDefaultItems();
    cfg.writerCount = 2;
    cfg.writers[0].device = "1,0,0";
    cfg.writers[0].writerRawDevice = "/dev/sr0";
    cfg.writers[0].imageFile = dir + "/cdimage0.iso";
    cfg.writers[0].keyPrefix = "device.TEST-0";
    cfg.writers[1].device = "1,1,0";
    cfg.writers[1].writerRawDevice = "/dev/sr1";
    status.burnFree = true;
    // The base case: an appendable disc, the image built into the file.
    options.closeCD = false;
    cfg.imageOnTheFly = false;
    session.dir = dir + "/session";
    mkdir(session.dir.c_str(), 0700);
    // Runs after session.dir has been set and created, because the track folder is made inside it.
    // A case that wants another kind of session calls audioSession() or imageSession() later,
    // which replaces the track list.
    dataSession();
    ctx.session = &session;
  }
  ~Bench() { std::filesystem::remove_all(dir); }

  // Writes the configured and the active value together, so the setting is in force at once
  // without a configuration file being read. Settings kept as plain members of Config, such as
  // laser and imageOnTheFly, are assigned directly by the cases instead.
  void set(const std::string& key, Value value) {
    ConfigItem& item = cfg.item(cfg.getItemIndex(key));
    item.configuredValue = value;
    item.activeValue = value;
  }
  void dataSession() {
    // A data track is a folder, whereas imageSession() makes a regular file. When a case calls
    // this again after the constructor, mkdir finds the folder already there and its result is
    // ignored.
    session.tracks = {session.dir + "/track001"};
    mkdir(session.tracks[0].c_str(), 0700);
  }
  void audioSession() {
    // Just the names are set; no audio files are written, as the argument lists are compared
    // without running a tool.
    session.tracks = {session.dir + "/track001.wav", session.dir + "/track002.wav"};
  }
  void imageSession() {
    // Replaces the folder track set by the constructor; that folder stays on disk until the
    // destructor removes the whole tree.
    session.tracks = {session.dir + "/track001.iso"};
    std::ofstream(session.tracks[0]) << "image";
  }
  // The expected list with the bench's paths in place of IMAGE, TRACK1
  // and TRACK2.
  ToolArgs expand(ToolArgs args) const {
    // A placeholder is replaced only when it is the whole argument, apart from the joined
    // growisofs form "/dev/sr0=TRACK1". With at(), a case that names TRACK2 in a session of one
    // track throws instead of reading past the end.
    for (std::string& a : args) {
      if (a == "IMAGE") a = cfg.writers[0].imageFile;
      else if (a == "TRACK1") a = session.tracks.at(0);
      else if (a == "TRACK2") a = session.tracks.at(1);
      else if (a == "/dev/sr0=TRACK1") a = "/dev/sr0=" + session.tracks.at(0);
    }
    return args;
  }
  // Built anew at each call from the bench's own status, writer index 0 and configuration, so it
  // must be asked for after the case's setUp has run.
  driver::HeldWriter held() { return driver::HeldWriter{status, 0, cfg}; }
  // The copy's reader, drive 1, as the job's lease holds it.
  void leaseReader() {
    // Index 1 selects the second row of the writer table, so copies are expected to read from
    // /dev/sr1 or, for cdrdao, from 1,1,0.
    readerLease = DriveLease(1, nullptr, 0, 0);
    ctx.reader = &readerLease;
  }
  // Kept as a member because ctx.reader points to it and must stay valid while the arguments are
  // built. A copied Bench would still point into the original, as with ctx.session, so pass it by
  // reference.
  DriveLease readerLease;

  std::string dir;
  Config cfg;
  WriterStatus status;
  test::RecordingChannel channel;
  JobOptions options;
  BurnSession session;
  // Declared after channel, options and cfg because members are initialised in that order and this
  // one takes them. Cases change options and cfg afterwards and the builders still see the changes
  // through ctx.
  BurnContext ctx{channel, options, cfg};
};

// Returns the message of the Exception that f throws, or an empty string when f returns normally,
// so a missing error shows up as a mismatch. Exceptions of other types pass through to the test
// framework.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

// One row of a table test: setUp changes a fresh Bench and may be null for the base case, and
// expected may use the placeholders that expand() knows.
struct Case {
  const char* name;
  std::function<void(Bench&)> setUp;
  ToolArgs expected;
};

// Runs each row on its own Bench. The expected list is expanded after setUp, because setUp may
// have replaced the session's tracks and so the paths behind TRACK1 and TRACK2.
template <class Build>
void check(const std::vector<Case>& cases, Build build) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    if (c.setUp) c.setUp(t);
    EXPECT_EQ(build(t), t.expand(c.expected));
  }
}

// The comparison covers order as well as content: configured arguments, overburn arguments,
// driveropts, then -dummy or gracetime, -multi, speed, -v and at last the source. The speed=8 in
// most rows appears when neither the job nor defaultSpeed names another.
TEST(ToolArgs, CdrecordWrite) {
  using T = Bench;
  check(
      {
          {"data session from the image file, appendable", nullptr,
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"simulation asked by the job", [](T& t) { t.options.laserOff = true; },
           {"driveropts=burnfree", "-dummy", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"simulation forced by the laser setting", [](T& t) { t.cfg.laser = false; },
           {"driveropts=burnfree", "-dummy", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"closed disc at the job's speed",
           [](T& t) {
             // Closing the disc is expressed by leaving out -multi; no argument takes its place.
             // The job's own speed of 4 wins over the default of 8.
             t.options.closeCD = true;
             t.options.speed = 4;
           },
           {"driveropts=burnfree", "speed=4", "-v", "-data", "IMAGE"}},
          {"burnfree off by setting", [](T& t) { t.set("useBurnFree", false); },
           {"-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"burnfree not offered by the writer", [](T& t) { t.status.burnFree = false; },
           {"-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"grace time other than its default", [](T& t) { t.set("gracetime", 3); },
           {"driveropts=burnfree", "gracetime=3", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"default speed setting", [](T& t) { t.set("defaultSpeed", 24); },
           {"driveropts=burnfree", "-multi", "speed=24", "-v", "-data", "IMAGE"}},
          {"configured arguments first, then the overburn arguments",
           [](T& t) {
             // The two blanks between the words are deliberate: the text must split into "-immed"
             // and "fs=8m" with no empty argument between them.
             t.set("cdrecordArgs", std::string("-immed  fs=8m"));
             t.options.overburn = true;
           },
           {"-immed", "fs=8m", "-dao", "-overburn", "driveropts=burnfree", "-multi", "speed=8",
            "-v", "-data", "IMAGE"}},
          {"overburn arguments only when asked",
           [](T& t) { t.set("overburnSupportArgs", std::string("-overburn")); },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"image on the fly, 300 sectors",
           [](T& t) {
             // The size comes from status.imageSize because the image arrives on standard input
             // ("-") and there is no file to measure. 300 sectors are padded by 212 to reach 512.
             t.cfg.imageOnTheFly = true;
             t.status.imageSize = 300;
           },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "tsize=300s", "-waiti",
            "padsize=212s", "-data", "-"}},
          {"image on the fly, 600 sectors need no padding",
           [](T& t) {
             // 600 sectors are already more than the 512 that the row above pads to, so padsize is
             // left out altogether and not given as 0.
             t.cfg.imageOnTheFly = true;
             t.status.imageSize = 600;
           },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "tsize=600s", "-waiti", "-data",
            "-"}},
          {"disc-at-once does not apply to data", [](T& t) { t.options.DAO = true; },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-data", "IMAGE"}},
          {"audio, track at once", [](T& t) { t.audioSession(); },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-pad", "TRACK1", "TRACK2"}},
          {"audio, disc at once with CD-TEXT",
           [](T& t) {
             // DAO adds -dao here although the same option leaves a data session unchanged, as the
             // row "disc-at-once does not apply to data" shows. The track information files add
             // -text and -useinfo.
             t.audioSession();
             t.options.DAO = true;
             t.options.trackInfoFiles = true;
             t.options.closeCD = true;
           },
           {"driveropts=burnfree", "speed=8", "-v", "-pad", "-dao", "-text", "-useinfo", "TRACK1",
            "TRACK2"}},
          {"image file session, never on the fly",
           [](T& t) {
             // The on-the-fly setting is on, yet the finished image is passed by name: no tsize,
             // no -waiti and no "-" appear. Unlike the image built from a data session, it also
             // gets -pad.
             t.imageSession();
             t.cfg.imageOnTheFly = true;
           },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-data", "-pad", "TRACK1"}},
      },
      [](T& t) { return cdrecordWriteArgs(t.ctx, t.held()); });
}

// Covers writesImageOnTheFly directly: the setting counts only when the session is a data session,
// so image and audio sessions give false even with it switched on.
TEST(ToolArgs, OnTheFlyOnlyForDataSessions) {
  struct {
    // A pointer to a Bench member function, so that a row picks its session by the function that
    // builds it. The call needs the form (t.*c.session)().
    void (Bench::*session)();
    bool setting;
    bool onTheFly;
  } cases[] = {
      {&Bench::dataSession, true, true},
      {&Bench::dataSession, false, false},
      {&Bench::imageSession, true, false},
      {&Bench::audioSession, true, false},
  };
  for (const auto& c : cases) {
    Bench t;
    (t.*c.session)();
    t.cfg.imageOnTheFly = c.setting;
    EXPECT_EQ(writesImageOnTheFly(t.ctx), c.onTheFly) << t.session.tracks[0] << " " << c.setting;
  }
}

TEST(ToolArgs, CdrecordCopyAndBlank) {
  using T = Bench;
  check(
      {
          {"copy from the reader's raw device", [](T& t) { t.leaseReader(); },
           {"driveropts=burnfree", "-multi", "speed=8", "-v", "-isosize", "/dev/sr1"}},
          {"simulated copy of a closed disc",
           [](T& t) {
             // Without this lease the builder throws, as checked below the table. The simulated
             // copy still keeps the configured argument first, and closeCD again removes -multi.
             t.leaseReader();
             t.options.laserOff = true;
             t.options.closeCD = true;
             t.set("cdrecordArgs", std::string("-immed"));
           },
           {"-immed", "driveropts=burnfree", "-dummy", "speed=8", "-v", "-isosize", "/dev/sr1"}},
      },
      [](T& t) { return cdrecordCopyArgs(t.ctx, t.held()); });
  // No lease is set on this bench, so a copy must fail with an error and not return a command
  // without a source.
  Bench noReader;
  EXPECT_EQ(thrown([&] { cdrecordCopyArgs(noReader.ctx, noReader.held()); }),
            "Internal error: Has no reader");

  // Pairs a case with the blanking mode, since the mode is a parameter of the builder and cannot
  // be set on the Bench.
  struct Blank {
    const char* mode;
    Case c;
  };
  const Blank blanks[] = {
      {"fast", {"fast blanking at the default speed", nullptr, {"blank=fast", "speed=8", "-v"}}},
      {"all",
       {"whole disc, own grace time and speed",
        [](T& t) {
          // A grace time set by the user appears between the blanking mode and the speed; the row
          // above leaves it at its default and gets no gracetime argument.
          t.set("gracetime", 3);
          t.options.speed = 4;
          t.options.laserOff = true;  // blanking has no simulation
        },
        {"blank=all", "gracetime=3", "speed=4", "-v"}}},
  };
  // check() is called once per row, with a list of one case, so that the lambda can hand over that
  // row's mode.
  for (const Blank& b : blanks)
    check({b.c}, [&](T& t) { return cdrecordBlankArgs(t.ctx, b.mode); });
}

// cdrdao is addressed by the bus triples in the device fields, 1,1,0 and 1,0,0, where the cdrecord
// copy names the reader's raw device.
TEST(ToolArgs, CdrdaoCopy) {
  using T = Bench;
  check(
      {
          {"default arguments and speed", [](T& t) { t.leaseReader(); },
           {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
            "generic-mmc", "--speed", "8", "-v", "2", "--source-device", "1,1,0", "--device",
            "1,0,0"}},
          {"laser off by setting: simulated after the configured arguments",
           [](T& t) {
             t.leaseReader();
             t.cfg.laser = false;
             // The configured text takes the place of the default driver arguments as a whole:
             // --source-driver and generic-mmc-raw are gone from the list. "copy -n --on-the-fly"
             // stays in front of it.
             t.set("cdrdaoArgs", std::string("--driver generic-mmc"));
             t.options.speed = 2;
           },
           {"copy", "-n", "--on-the-fly", "--driver", "generic-mmc", "--simulate", "--speed", "2",
            "-v", "2", "--source-device", "1,1,0", "--device", "1,0,0"}},
      },
      [](T& t) { return cdrdaoCopyArgs(t.ctx, t.held()); });
  Bench noReader;
  EXPECT_EQ(thrown([&] { cdrdaoCopyArgs(noReader.ctx, noReader.held()); }),
            "Internal error: Has no reader");
}

// -M adds a session to what is on the disc, while -Z starts anew. A blank disc, formatting, a
// blank TOC and an image file lead to -Z; formatting and a blank TOC also add tty to the
// -use-the-force-luke options.
TEST(ToolArgs, GrowisofsWrite) {
  using T = Bench;
  check(
      {
          {"a session added to a written DVD", nullptr,
           {"-M", "/dev/sr0", "-use-the-force-luke=notray"}},
          {"a blank DVD starts anew", [](T& t) { t.status.isBlank = 1; },
           {"-Z", "/dev/sr0", "-use-the-force-luke=notray"}},
          {"formatting starts anew with tty", [](T& t) { t.options.format = true; },
           {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
          {"a blank TOC starts anew with tty", [](T& t) { t.options.blankTOC = true; },
           {"-Z", "/dev/sr0", "-use-the-force-luke=notray,tty"}},
          {"an image file is joined to the device", [](T& t) { t.imageSession(); },
           {"-Z", "/dev/sr0=TRACK1", "-use-the-force-luke=notray"}},
          {"simulation, overburning and speed",
           [](T& t) {
             t.options.laserOff = true;
             // Here overburning is a setting, where the cdrecord rows ask for it through the job's
             // overburn option. A speed is named only because the job sets one; the rows without
             // it get no -speed at all.
             t.set("overburnSupport", true);
             t.options.speed = 4;
           },
           {"-M", "/dev/sr0", "-use-the-force-luke=notray", "-dry-run", "-overburn", "-speed=4"}},
          {"simulation forced by the laser setting", [](T& t) { t.cfg.laser = false; },
           {"-M", "/dev/sr0", "-use-the-force-luke=notray", "-dry-run"}},
          {"video DVD with VIDEO_TS",
           [](T& t) {
             // The option alone is not enough: -dvd-video appears only when the track folder holds
             // VIDEO_TS or video_ts, so the folder is made here. The last row sets the option
             // without one and gets the plain list.
             t.options.DVDVideo = true;
             mkdir((t.session.tracks[0] + "/VIDEO_TS").c_str(), 0700);
           },
           {"-M", "/dev/sr0", "-use-the-force-luke=notray", "-dvd-video"}},
          {"video DVD with video_ts",
           [](T& t) {
             t.options.DVDVideo = true;
             mkdir((t.session.tracks[0] + "/video_ts").c_str(), 0700);
           },
           {"-M", "/dev/sr0", "-use-the-force-luke=notray", "-dvd-video"}},
          {"video DVD asked without a video folder", [](T& t) { t.options.DVDVideo = true; },
           {"-M", "/dev/sr0", "-use-the-force-luke=notray"}},
      },
      [](T& t) { return growisofsWriteArgs(t.ctx, t.held()); });
}

// Blanking is done by writing: "fast" writes the given path as a new file system, "all" joins
// /dev/zero to the device. Both start with -Z.
TEST(ToolArgs, GrowisofsBlank) {
  using T = Bench;
  struct Blank {
    const char* mode;
    Case c;
  };
  const Blank blanks[] = {
      {"fast",
       {"fast: an empty file system", nullptr,
        {"-Z", "/dev/sr0", "/tmp/VIDivovad/blank", "-use-the-force-luke"}}},
      {"all",
       {"all: zeros over the whole disc", nullptr,
        {"-Z", "/dev/sr0=/dev/zero", "-use-the-force-luke"}}},
      {"fast",
       {"simulated at the job's speed",
        [](T& t) {
          // Unlike cdrecordBlankArgs, which ignores laserOff, this builder does simulate and adds
          // -dry-run.
          t.options.laserOff = true;
          t.options.speed = 2;
        },
        {"-Z", "/dev/sr0", "/tmp/VIDivovad/blank", "-use-the-force-luke", "-dry-run",
         "-speed=2"}}},
  };
  for (const Blank& b : blanks)
    check({b.c}, [&](T& t) {
      return growisofsBlankArgs(t.ctx, t.held(), b.mode, "/tmp/VIDivovad/blank");
    });
}

// The image tool's options as a context gives them: the job's file
// system options and volume ID, the user, the organisation and, for a
// held CD-R, the image file and the previous sessions.
TEST(ToolArgs, MkisofsFromTheContext) {
  // The expected publisher text is a time in UTC, so the host's zone must not take part.
  setenv("TZ", "UTC", 1);
  tzset();
  // Taken from kVersion, so that a new version number does not break the expected lists.
  const std::string preparer = std::string("VIDivovad Pro ") + kVersion;
  const std::string publisher = "20040307 09:05:33, User: alice, Org: Example Org";
  struct Mk {
    const char* name;
    const char* medium;  // of the held writer; null: no writer (an image for the client)
    bool separateStderr;
    ToolArgs expected;
  } cases[] = {
      {"appendable CD-R",
       "CD-R",
       false,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames",
        "-rational-rock", "-verbose", "-gui", "-o", "IMAGE", "-volid", "VOL", "-p", preparer,
        "-P", publisher, "-C", "0,11702", "-M", "1,0,0", "."}},
      {"DVD",
       "DVD+R",
       false,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames",
        "-rational-rock", "-verbose", "-gui", "-volid", "VOL", "-p", preparer, "-P", publisher,
        "."}},
      {"image for the client",
       nullptr,
       true,
       {"-disable-deep-relocation", "-joliet", "-follow-links", "-full-iso9660-filenames",
        "-rational-rock", "-verbose", "-gui", "-volid", "VOL", "-p", preparer, "-P", publisher,
        "."}},
  };
  for (const Mk& c : cases) {
    SCOPED_TRACE(c.name);
    Bench t;
    // A path that does not exist, so no default files directory is added before the closing ".".
    t.set("defaultFilesDir", t.dir + "/no-such-dir");
    t.cfg.organization = "Example Org";
    t.options.joliet = true;
    t.options.rockRidge = true;
    t.options.volumeID = "VOL";
    t.ctx.userName = "alice";
    t.ctx.jobStartTime = 1078650333;  // 2004-03-07 09:05:33 UTC
    if (c.medium) {
      t.status.setMediumType(c.medium);
      // These become "-C 0,11702" in the CD-R row. The DVD row sets the same two numbers and still
      // gets no -C or -M.
      t.status.lastSessionStart = 0;
      t.status.nextSessionStart = 11702;
    }
    // The current time is passed as 60 seconds after the job's start, which would print as
    // 09:06:33. The expected 09:05:33 shows that the publisher text uses the start time.
    const MkisofsInputs in =
        mkisofsInputs(t.ctx, c.medium ? &t.status : nullptr, 0, 1078650333 + 60);
    EXPECT_EQ(in.imageRoot, t.session.tracks[0]);
    const MkisofsCommand cmd = buildMkisofsArgs(in);
    EXPECT_EQ(cmd.args, t.expand(c.expected));
    EXPECT_EQ(cmd.separateStderr, c.separateStderr);
  }
}

// The read speed comes from the item named by the writer's keyPrefix plus ".CD". Without that item
// the builder throws; once it is added with 16, the list has speed=16.
TEST(ToolArgs, ReadcdTestRead) {
  Bench t;
  EXPECT_EQ(thrown([&] { readcdArgs(t.ctx, t.held(), "/tmp/CD-0-S0"); }),
            "device.TEST-0.CD does not exist");
  t.cfg.addItem(std::make_unique<ConfigItem>("device.TEST-0.CD", Value(16)));
  EXPECT_EQ(readcdArgs(t.ctx, t.held(), "/tmp/CD-0-S0"),
            (ToolArgs{"dev=1,0,0", "speed=16", "sectors=0-1", "f=/tmp/CD-0-S0"}));
}

}  // namespace
}  // namespace vd
