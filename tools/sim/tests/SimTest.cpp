// The simulators against a temporary farm: what they print for a drive's state,
// and what writing, blanking and copying leave on the virtual discs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Farm.h"

namespace {

// Starts the simulators as child processes on a farm in a temporary directory and checks their
// output, their exit codes and what they leave on the discs. The SimFarm fixture creates the farm
// with simdrive and exports its path, so that tools started later find it through the environment.
// Tests then play the user with sd(), start tools with cdr() or run(), and look at the result with
// drive(), which loads the saved state. The farm's files are the only link between the children
// and the test process, so the order of calls matters: even an inquiry can fill an open tray.
// AutoTray adds the steps that leave an undecided disc in a drive. Tests that build an image need
// /usr/bin/genisoimage.
struct Result {
  std::string out, err;
  // Stays -1 until run() has collected the child's exit.
  int rc = -1;
  std::string all() const { return out + err; }
};

// Reads from the current offset to the end. A read error ends the loop just like the end of the
// file, and what was read up to then is returned.
std::string slurpFd(int fd) {
  std::string s;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, size_t(n));
  }
  return s;
}

// Runs a program with an argument vector; stdout and stderr are captured apart.
Result run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "",
           const std::string& stdinFile = "") {
  // Files are used instead of pipes, so a child can print any amount without blocking while the
  // parent does nothing but wait for it.
  char outName[] = "/tmp/simtest-out-XXXXXX", errName[] = "/tmp/simtest-err-XXXXXX";
  // mkstemp replaces the X characters in the arrays, which is why they are not constant; the final
  // names are needed again for unlink.
  int o = mkstemp(outName), e = mkstemp(errName);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(o, 1);
    dup2(e, 2);
    // Without a stdin file the child keeps the stdin of the test program.
    if (!stdinFile.empty()) {
      int in = open(stdinFile.c_str(), O_RDONLY);
      dup2(in, 0);
    }
    // _exit skips the exit handlers and stream buffers inherited from the test program, which
    // would otherwise run or be flushed a second time. 126 tells that the working directory could
    // not be entered, 127 that the program could not be started.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> av;
    // A bare name means a simulator in VD_SIM_BIN_DIR; a name with a slash, such as
    // /usr/bin/genisoimage, is used as it is.
    std::string p = program.find('/') == std::string::npos ? std::string(VD_SIM_BIN_DIR) + "/" + program : program;
    av.push_back(p.data());
    // execv takes pointers to writable characters, so the constant arguments are copied. The copy
    // has to live until execv, because av only points into it.
    std::vector<std::string> copy = args;
    for (auto& a : copy) av.push_back(a.data());
    av.push_back(nullptr);
    execv(p.c_str(), av.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  // The child wrote through the same open file, which moved the offset the parent shares with it.
  // Without going back to 0 both reads would find nothing.
  lseek(o, 0, SEEK_SET);
  lseek(e, 0, SEEK_SET);
  r.out = slurpFd(o);
  r.err = slurpFd(e);
  close(o);
  close(e);
  unlink(outName);
  unlink(errName);
  // A child ended by a signal gets 128 plus the signal number, as in a shell: signal 11 gives 139.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Reads len bytes from off, or all the rest when len is negative. A file that cannot be opened
// gives an empty string, and a range that reaches past the end gives only the bytes that exist,
// because the string is cut back to gcount().
std::string readFile(const std::string& path, long long off = 0, long long len = -1) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(off);
  std::string s;
  if (len < 0) {
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  s.resize(size_t(len));
  in.read(s.data(), len);
  s.resize(size_t(in.gcount()));
  return s;
}

// Replaces any earlier content. The stream is closed on return, so a child started next sees the
// whole file.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// A linear congruential generator: the same seed gives the same bytes in every run, so a failure
// can be repeated. The unsigned arithmetic wraps around by definition, and bits 16 to 23 are taken
// because the lowest bits of such a generator repeat after a few steps.
std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    s[i] = char(seed >> 16);
  }
  return s;
}

// Puts a 44 byte header before dataBytes of noise. The RIFF size counts what follows its own 8
// bytes, hence 36 plus the data. Callers reckon in audio sectors of 2352 bytes, 75 to the second,
// so 300 * 2352 bytes last 4 seconds.
std::string wav(size_t dataBytes) {
  // RIFF numbers have the low byte first: 44100 is 0xAC44 and becomes 44 AC 00 00.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  std::string h = "RIFF" + le32(uint32_t(36 + dataBytes)) + "WAVEfmt " + le32(16);
  // The braced strings hold two 16 bit fields each: format 1 (PCM) and 2 channels before the
  // rates, then 4 bytes per frame and 16 bits per sample after them.
  h += std::string{1, 0, 2, 0} + le32(44100) + le32(44100 * 4) + std::string{4, 0, 16, 0};
  h += "data" + le32(uint32_t(dataBytes));
  return h + randomBytes(dataBytes, 7);
}

bool contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }

// Each test gets a new farm with the default drives cd0, dvd1 and reader2 at targets 0, 1 and 2,
// and a small source tree beside it. The environment belongs to the whole process, but SetUp sets
// it again for each test.
class SimFarm : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/simfarm-XXXXXX";
    dir = mkdtemp(tmpl);
    farm = dir + "/farm";
    // Works before VIDIVOVAD_FARM is set because create takes its directory as an argument. If it
    // fails, the ASSERT ends SetUp and the test body is not run.
    Result r = run("simdrive", {"create", farm});
    ASSERT_EQ(r.rc, 0) << r.err;
    setenv("VIDIVOVAD_FARM", farm.c_str(), 1);
    // growisofs takes its image program from MKISOFS. Child processes inherit this variable and
    // the farm's path.
    setenv("MKISOFS", (std::string(VD_SIM_BIN_DIR) + "/mkisofs-sim").c_str(), 1);
    mkdir((dir + "/tree").c_str(), 0755);
    mkdir((dir + "/tree/sub").c_str(), 0755);
    // At 2.5 MB this file is long enough for progress lines at 1 and 2 MB. The six bytes of b.txt
    // are the counterpart: a file small enough to change as a whole.
    writeFile(dir + "/tree/a.bin", randomBytes(2500000, 1));
    writeFile(dir + "/tree/sub/b.txt", "hello\n");
  }
  void TearDown() override {
    // FTW_DEPTH visits a folder's contents before the folder, which remove() needs. FTW_PHYS keeps
    // the walk from following the links that some tests plant, so the links go and not what they
    // point to. The lambda must capture nothing, as nftw takes a plain function pointer.
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
  }
  // Names no farm, so the command works on the one in VIDIVOVAD_FARM at the time of the call.
  Result sd(const std::vector<std::string>& a) { return run("simdrive", a); }
  Result cdr(const std::vector<std::string>& a, const std::string& in = "") { return run("cdrecord-dummy", a, "", in); }
  // Loads the drive anew at each call, so it shows what the last program saved. It uses the member
  // farm, not the environment, and the name must exist there because the result is dereferenced
  // unchecked.
  vd::sim::Drive drive(const std::string& name) { return *vd::sim::Farm(farm).find(name); }
  // A real ISO 9660 image of the test tree.
  std::string makeIso(const std::string& name, const std::vector<std::string>& extra = {}) {
    // The -p text ends up as the preparer in the volume header, where tests read it back to tell
    // one session from another. Extra options are put in before the tree, which comes last.
    std::vector<std::string> a = {"-quiet", "-r", "-J", "-p", "Key: alice, VIDivovad", "-o", dir + "/" + name};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(dir + "/tree");
    Result r = run("/usr/bin/genisoimage", a);
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return nothing.
    EXPECT_EQ(r.rc, 0) << r.err;
    return dir + "/" + name;
  }
  std::string dir, farm;
};

// Checks the scan lines to the character: the vendor is padded to 8 places and the product to 16,
// as in SCSI inquiry data. "DVD+-RW DW-1640" has 15 characters, so one blank follows it.
TEST_F(SimFarm, ScanbusListsDrivesTabSeparated) {
  Result r = cdr({"-scanbus"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(contains(r.out, "scsibus0:\n\t0,0,0\t  0) 'VIDISIM ' 'CD-RW CW-4824   ' '1.00' Removable CD-ROM\n"));
  EXPECT_TRUE(contains(r.out, "\t0,1,0\t  1) 'VIDISIM ' 'DVD+-RW DW-1640 ' '2.10' Removable CD-ROM\n"));
  // Targets 0 to 2 belong to the default drives, so 3 is the first free one and is shown with a
  // star.
  EXPECT_TRUE(contains(r.out, "\t0,3,0\t  3) *\n"));
  // The default farm has nothing on the ATAPI bus, yet the scan itself succeeds and just lists no
  // drive.
  Result atapi = cdr({"dev=ATAPI", "-scanbus"});
  EXPECT_EQ(atapi.rc, 0);
  EXPECT_FALSE(contains(atapi.out, "CD-ROM"));

  // An ATAPI farm answers only the ATAPI scan.
  std::string f2 = dir + "/farm2";
  ASSERT_EQ(sd({"create", f2, "--atapi", "--writer", "cd"}).rc, 0);
  // Turns the child processes to the second farm until the last line of the test. drive() would
  // still read the first one.
  setenv("VIDIVOVAD_FARM", f2.c_str(), 1);
  EXPECT_FALSE(contains(cdr({"-scanbus"}).out, "CD-ROM"));
  EXPECT_TRUE(contains(cdr({"dev=ATAPI", "-scanbus"}).out, "\t0,0,0\t  0) 'VIDISIM '"));
  EXPECT_EQ(cdr({"dev=ATAPI:0,0,0", "-inq"}).rc, 0);
  setenv("VIDIVOVAD_FARM", farm.c_str(), 1);
}

// Version, capabilities and inquiry come on stdout, the help text on stderr. The version line must
// not name DVD in either spelling.
TEST_F(SimFarm, VersionHelpAndCapabilities) {
  Result v = cdr({"-version"});
  EXPECT_EQ(v.rc, 0);
  std::string first = v.out.substr(0, v.out.find('\n'));
  // rfind with position 0 can match only at the start of the string, so this is a prefix test.
  EXPECT_EQ(first.rfind("Cdrecord-Clone 2.01 (", 0), 0u) << first;
  EXPECT_FALSE(contains(first, "dvd") || contains(first, "DVD"));

  Result h = cdr({"-help"});
  EXPECT_EQ(h.rc, 0);
  EXPECT_TRUE(contains(h.err, "\tgracetime=#\tset the grace time before starting to write to #.\n"));

  // One row for each default drive: the CD writer writes no DVD-R, the DVD writer writes both
  // families, the reader neither.
  struct Case {
    const char* dev;
    bool cdr, dvdr;
  } cases[] = {{"0,0,0", true, false}, {"0,1,0", true, true}, {"0,2,0", false, false}};
  for (const Case& c : cases) {
    Result p = cdr({"dev=" + std::string(c.dev), "-prcap"});
    EXPECT_EQ(p.rc, 0);
    // Comparing with the flag checks both ways: the line must be there for a writer and must be
    // absent for the reader.
    EXPECT_EQ(contains(p.out, "  Does write CD-R media\n"), c.cdr) << c.dev;
    EXPECT_EQ(contains(p.out, "  Does write CD-RW media\n"), c.cdr) << c.dev;
    EXPECT_EQ(contains(p.out, "Does write DVD-R "), c.dvdr) << c.dev;
    EXPECT_TRUE(contains(p.out, "Drive capabilities, per MMC-3 page 2A:\n"));
  }
  Result inq = cdr({"dev=0,1,0", "-inq"});
  EXPECT_TRUE(contains(inq.out, "Vendor_info    : 'VIDISIM '\nIdentifikation : 'DVD+-RW DW-1640 '\nRevision       : '2.10'\n"));
  Result bad = cdr({"dev=9,9,9", "-inq"});
  EXPECT_EQ(bad.rc, 255);
  EXPECT_TRUE(contains(bad.err, "Cannot open SCSI driver!"));
}

// The "-inq -V" trace carries the sense of TEST UNIT READY for each tray and medium state.
TEST_F(SimFarm, InquiryTraceSenseForTrayAndMediumStates) {
  struct Case {
    // simdrive commands to run in order on a drive that was just emptied and closed; an empty list
    // tests that very state.
    std::vector<std::vector<std::string>> setup;
    std::string sense;   // expected "Sense Code" text, empty for a ready unit
    // The third byte of the mode sense line. In these rows it is 70 for a closed empty tray, 71
    // for an open one even with a disc in it, and 00 for a closed tray with a disc, even while
    // that is still spinning up.
    std::string modeByte;
  } cases[] = {
      {{}, "Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0", "70"},
      {{{"open", "cd0"}}, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", "71"},
      {{{"insert", "cd0", "CD-R"}, {"open", "cd0"}}, "Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0", "71"},
      {{{"insert", "cd0", "CD-R", "--spinup", "60"}}, "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready) Fru 0x0", "00"},
      {{{"insert", "cd0", "CD-R"}}, "", "00"},
  };
  for (const Case& c : cases) {
    // Brings the drive back to closed and empty, whatever the row before left in it.
    sd({"eject", "cd0"});
    sd({"close", "cd0"});
    for (const auto& s : c.setup) ASSERT_EQ(sd(s).rc, 0);
    Result r = cdr({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(contains(r.out, "Identifikation : 'CD-RW CW-4824   '"));
    EXPECT_TRUE(contains(r.err, "Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\nCDB:  00 00 00 00 00 00\n"));
    EXPECT_TRUE(contains(r.err, "Mode Sense Data 00 A6 " + c.modeByte + " ")) << r.err;
    // Both branches match the command bytes together with the line after them, so that a result
    // printed for another command cannot satisfy the check.
    if (c.sense.empty()) {
      EXPECT_FALSE(contains(r.err, "Sense Code"));
      EXPECT_TRUE(contains(r.err, "CDB:  00 00 00 00 00 00\ncmd finished after 0.000s timeout 40s\n"));
    } else {
      EXPECT_TRUE(contains(r.err, "CDB:  00 00 00 00 00 00\nstatus: 0x2 (CHECK CONDITION)\n"));
      EXPECT_TRUE(contains(r.err, c.sense + "\n")) << r.err;
    }
  }
}

// All three queries must end with 255 and the same two messages. In addition -msinfo must print
// nothing on stdout, because that is where its session numbers would appear.
TEST_F(SimFarm, InspectionWithoutMediumFails) {
  for (const char* what : {"-atip", "-toc", "-msinfo"}) {
    Result r = cdr({"dev=0,0,0", what});
    EXPECT_EQ(r.rc, 255) << what;
    EXPECT_TRUE(contains(r.err, "medium not present - tray closed"));
    EXPECT_TRUE(contains(r.err, "cdrecord-dummy: No disk / Wrong disk!\n"));
  }
  EXPECT_EQ(cdr({"dev=0,0,0", "-msinfo"}).out, "");
}

// On a blank disc -toc and -msinfo still end with 0 and tell of the missing contents only on
// stderr, so the exit code does not show that the disc is blank.
TEST_F(SimFarm, BlankMediumInspection) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-RW"}).rc, 0);
  Result a = cdr({"dev=0,0,0", "-atip"});
  EXPECT_EQ(a.rc, 0);
  EXPECT_TRUE(contains(a.out, "  Is erasable\n"));
  // Minutes, seconds and frames include the 2 second offset of CD addresses: 79:59/71 is 4799 * 75
  // + 71 = 359996 frames, less 150 gives sector 359846.
  EXPECT_TRUE(contains(a.out, "  ATIP start of lead out: 359846 (79:59/71)\n"));
  EXPECT_TRUE(contains(a.out, "Manuf. index: 3\n"));
  Result t = cdr({"dev=0,0,0", "-toc"});
  EXPECT_EQ(t.rc, 0);
  EXPECT_FALSE(contains(t.out, "track:"));
  EXPECT_TRUE(contains(t.err, "Cannot read TOC/PMA"));
  Result m = cdr({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(m.rc, 0);
  EXPECT_EQ(m.out, "");
  EXPECT_TRUE(contains(m.err, "Cannot read session offset"));
}

// Takes one drive through ejects and loads. Autoload may put in a new disc only after the written
// one was taken out, and since every tool call is also a look at the drive, the steps cannot be
// reordered freely.
TEST_F(SimFarm, TrayCommandsAndAutoload) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R", "--written"}).rc, 0);
  EXPECT_EQ(cdr({"dev=0,0,0", "-eject"}).rc, 0);
  EXPECT_TRUE(drive("cd0").state().trayOpen);
  // The disc still lies in the tray, but what the drive reports is the open tray.
  EXPECT_TRUE(contains(cdr({"dev=0,0,0", "-inq", "-V"}).err, "tray open"));
  // Closing the tray again keeps the disc (the verify step re-reads a written disc so).
  EXPECT_EQ(cdr({"dev=0,0,0", "-load"}).rc, 0);
  EXPECT_FALSE(drive("cd0").state().trayOpen);
  EXPECT_FALSE(drive("cd0").state().blank());

  // With autoload an eject followed by a load keeps the written disc; so does any
  // look at the open tray: the written disc stays until it is taken out, and then the
  // next look finds a fresh blank medium.
  ASSERT_EQ(sd({"autoload", "cd0", "CD-RW"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "-eject"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "-load"}).rc, 0);
  // The setting asks for a CD-RW while the disc is a CD-R, so a swap would show in the medium at
  // once.
  EXPECT_EQ(drive("cd0").state().medium, "CD-R");
  EXPECT_FALSE(drive("cd0").state().blank());
  ASSERT_EQ(cdr({"dev=0,0,0", "-eject"}).rc, 0);
  EXPECT_TRUE(contains(cdr({"dev=0,0,0", "-inq", "-V"}).err, "tray open"));
  EXPECT_EQ(drive("cd0").state().medium, "CD-R");
  EXPECT_FALSE(drive("cd0").state().blank());
  // Unlike cdrecord's -eject, this one also takes the disc out, and so lets autoload act at the
  // next look.
  ASSERT_EQ(sd({"eject", "cd0"}).rc, 0);
  Result r = cdr({"dev=0,0,0", "-inq", "-V"});
  EXPECT_FALSE(contains(r.err, "Sense Code"));
  EXPECT_EQ(drive("cd0").state().medium, "CD-RW");
  EXPECT_TRUE(drive("cd0").state().blank());
  // An empty tray closed by -load gets one too.
  ASSERT_EQ(sd({"eject", "cd0"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "-load"}).rc, 0);
  EXPECT_EQ(drive("cd0").state().medium, "CD-RW");
  ASSERT_EQ(sd({"autoload", "cd0", "off"}).rc, 0);
  // With autoload off, looking at the open tray changes nothing; it stays open.
  ASSERT_EQ(cdr({"dev=0,0,0", "-eject"}).rc, 0);
  EXPECT_TRUE(contains(cdr({"dev=0,0,0", "-inq", "-V"}).err, "tray open"));
}

// What the autoload user does at an open tray, by setting and contents: a written disc
// stays in a writer until it is taken out, "auto" (the demo) takes out what was ejected,
// a reader's disc goes back in.
TEST_F(SimFarm, AutoloadUserAtAnOpenTray) {
  std::string iso = makeIso("auto.iso");
  struct Case {
    const char* what;
    const char* drive;
    std::vector<std::string> autoload;  // simdrive autoload arguments after DRIVE
    std::vector<std::string> insert;    // simdrive insert arguments after DRIVE; empty: no disc
    const char* medium;                 // afterwards ("" none)
    // False for an empty tray too, as a drive without a medium counts as blank.
    bool written;
    bool trayOpen;
  } cases[] = {
      {"written disc stays", "cd0", {"CD-R"}, {"CD-R", "--written"}, "CD-R", true, true},
      {"written CD-RW stays for a CD-R setting", "cd0", {"CD-R"}, {"CD-RW", "--written"}, "CD-RW", true, true},
      {"blank of another type is swapped", "cd0", {"CD-R"}, {"CD-RW"}, "CD-R", false, false},
      {"empty tray is filled", "cd0", {"CD-R"}, {}, "CD-R", false, false},
      {"empty tray gets the autoload image", "cd0", {"CD-R", "--image", iso}, {}, "CD-R", true, false},
      {"demo user takes the written disc", "dvd1", {"auto"}, {"DVD+R", "--written"}, vd::sim::kUndecided, false,
       false},
      {"reader keeps its disc", "reader2", {"CD-ROM"}, {"CD-ROM", "--written"}, "CD-ROM", true, false},
      {"empty reader gets the image", "reader2", {"auto", "--image", iso}, {}, "CD-ROM", true, false},
      {"off: nothing happens", "cd0", {"off"}, {}, "", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Leaves an open, empty tray. Inserting a disc closes the tray again, so rows with a disc need
    // the open command after it.
    ASSERT_EQ(sd({"eject", c.drive}).rc, 0);
    if (!c.insert.empty()) {
      std::vector<std::string> a = {"insert", c.drive};
      a.insert(a.end(), c.insert.begin(), c.insert.end());
      ASSERT_EQ(sd(a).rc, 0);
      ASSERT_EQ(sd({"open", c.drive}).rc, 0);
    }
    std::vector<std::string> a = {"autoload", c.drive};
    a.insert(a.end(), c.autoload.begin(), c.autoload.end());
    ASSERT_EQ(sd(a).rc, 0);
    // Taken before the autoload step, so that a disc that has to stay can be compared byte for
    // byte afterwards.
    std::string before = readFile(drive(c.drive).imagePath());
    {
      // Calls the library directly, with the same lock that simdrive takes, and saves only if
      // applyAutoload returns true. The braces release the lock before the saved state is read
      // back.
      auto d = vd::sim::Farm(farm).find(c.drive);
      ASSERT_TRUE(d);
      vd::sim::DriveLock lock(d->dir());
      if (vd::sim::applyAutoload(*d, true)) d->save();
    }
    const vd::sim::DriveState st = drive(c.drive).state();
    EXPECT_EQ(st.medium, c.medium);
    EXPECT_EQ(!st.blank(), c.written);
    EXPECT_EQ(st.trayOpen, c.trayOpen);
    // The comparison is made where a written disc stays in the open tray; there nobody may have
    // touched its contents.
    if (c.trayOpen && c.written) {
      EXPECT_EQ(readFile(drive(c.drive).imagePath()), before) << "the disc's contents were changed";
    }
  }
}

// Writes a session, asks the drive where the next one may start, builds a second image on top of
// the first and writes that too. The first write has -multi and leaves the disc open; the second
// has not and closes it, after which -msinfo must fail.
TEST_F(SimFarm, WriteImageThenTocMsinfoAndSecondSession) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  std::string iso = makeIso("s1.iso");
  // An ISO 9660 image consists of whole sectors of 2048 bytes, so the division leaves no rest.
  long sectors = long(readFile(iso).size() / 2048);
  Result w = cdr({"-v", "dev=0,0,0", "speed=16", "gracetime=2", "-multi", "-tao", "-data", iso});
  ASSERT_EQ(w.rc, 0) << w.err;
  EXPECT_TRUE(contains(w.out, "Starting to write CD/DVD at speed  16.0 in real TAO mode for multi session.\n"));
  // The 13 backspaces take the cursor back over the 13 characters of the next count, "   1
  // seconds.", so that each number overwrites the one before.
  EXPECT_TRUE(contains(w.out, "Last chance to quit, starting real write in    2 seconds." + std::string(13, '\b') +
                                  "   1 seconds." + std::string(13, '\b') + "   0 seconds. Operation starts.\n"));
  // The remaining count allows for two sectors beyond the image, whereas the lead-out in the table
  // of contents below lies right at the image's end.
  EXPECT_TRUE(contains(w.out, "Blocks total: 359846 Blocks current: 359846 Blocks remaining: " +
                                  std::to_string(359846 - sectors - 2) + "\n"));
  EXPECT_TRUE(contains(w.out, "Starting new track at sector: 0\n\rTrack 01:    0 of    2 MB written.\rTrack 01:    1 of    2 MB written (fifo 100%) [buf  99%] "));
  EXPECT_TRUE(std::regex_search(w.out, std::regex("\rTrack 01:    2 of    2 MB written \\(fifo 100%\\) \\[buf  99%\\]  1[0-9]\\.[0-9]x\\.\n")));
  EXPECT_TRUE(contains(w.out, "Fixating...\nFixating time: "));
  EXPECT_EQ(readFile(drive("cd0").imagePath(), 0, (long long)sectors * 2048), readFile(iso));

  Result t = cdr({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(contains(t.out, "first: 1 last 1\ntrack:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"));
  // The number in brackets is the same address in units of 512 bytes, four to a sector.
  EXPECT_TRUE(contains(t.out, "track:lout lba: " + vd::sim::fmt("%9ld (%9ld)", sectors, sectors * 4)));
  // On a CD the second session begins 11400 sectors after the end of the first: 6750 for the
  // lead-out, 4500 for the next lead-in and 150 for the pregap.
  long next = sectors + 11400;
  // The start of the last session and the next writable sector, in the form that genisoimage's -C
  // option takes.
  EXPECT_EQ(cdr({"dev=0,0,0", "-msinfo"}).out, "0," + std::to_string(next) + "\n");

  // The second session: mkisofs-sim imports the first one from the drive address.
  writeFile(dir + "/tree/sub/c.txt", "second session\n");
  std::string c = "0," + std::to_string(next);
  // -C makes the addresses in the new image count from the start of the disc and allows its
  // directory to refer to files of the first session, which -M supplies.
  Result mk = run("mkisofs-sim", {"-quiet", "-r", "-p", "Key: bob, VIDivovad", "-C", c, "-M", "0,0,0", "-o",
                                  dir + "/s2.iso", dir + "/tree"});
  ASSERT_EQ(mk.rc, 0) << mk.err;
  Result w2 = cdr({"-v", "dev=0,0,0", "gracetime=2", "-tao", "-data", dir + "/s2.iso"});
  ASSERT_EQ(w2.rc, 0) << w2.err;
  EXPECT_TRUE(contains(w2.out, "Blocks current: " + std::to_string(359846 - next)));
  EXPECT_TRUE(contains(w2.out, "Starting new track at sector: " + std::to_string(next) + "\n"));
  EXPECT_TRUE(contains(w2.out, "\rTrack 02:    0 of "));
  Result t2 = cdr({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(contains(t2.out, "first: 1 last 2\n"));
  EXPECT_TRUE(contains(t2.out, vd::sim::fmt("track:   2 lba: %9ld (%9ld)", next, next * 4)));
  // Closed now: no further session.
  Result m2 = cdr({"dev=0,0,0", "-msinfo"});
  EXPECT_EQ(m2.rc, 255);
  EXPECT_TRUE(contains(m2.err, "Cannot read first writable address"));
  // Each session has a volume header of its own, this one at the session's start. The next check
  // reads sector 0 to prove that the first header was not overwritten.
  Result h = run("ZODuvirud-dummy", {"-readISOHeader", std::to_string(next), "/dev/scd0"});
  EXPECT_EQ(h.out, "preparer ID = Key: bob, VIDivovad\n");
  Result h1 = run("ZODuvirud-dummy", {"-readISOHeader", "0", "/dev/scd0"});
  EXPECT_EQ(h1.out, "preparer ID = Key: alice, VIDivovad\n");
  // The last session's tree holds both sessions' files.
  Result v = run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd0"});
  EXPECT_EQ(v.rc, 0) << v.out;
  // a.bin and b.txt come from the first session and c.txt from the second, yet all three are
  // reached through the last session's directory.
  EXPECT_TRUE(contains(v.out, "2 MB, 3 files\n"));
}

// The size is checked before the countdown starts: 800 MB are 409600 sectors, more than the 359846
// of the disc, so the remaining count turns negative and nothing is written.
TEST_F(SimFarm, MultisessionStopsWhenNoRoomIsLeftAndMayNotFit) {
  // A sparse image of 800 MB does not fit on an 80 minute CD-R.
  std::string big = dir + "/big.iso";
  int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(ftruncate(fd, 800LL * 1024 * 1024), 0);
  close(fd);
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  Result r = cdr({"-v", "dev=0,0,0", "-tao", "-data", big});
  EXPECT_EQ(r.rc, 255);
  EXPECT_TRUE(contains(r.out, "Blocks remaining: -"));
  EXPECT_TRUE(contains(r.err, "cdrecord-dummy: WARNING: Data may not fit on current disk.\n"));
  EXPECT_FALSE(contains(r.out, "Last chance to quit"));
  EXPECT_TRUE(drive("cd0").state().blank());
}

// From stdin the size of the image cannot be looked up, so tsize states it. padsize then fills the
// track with zeros up to 512 sectors.
TEST_F(SimFarm, OnTheFlyFromStdinWithTsizeAndPadsize) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  // Without the 2.5 MB file the image stays under 512 sectors. That file alone takes over 1220,
  // which would make the padding negative.
  unlink((dir + "/tree/a.bin").c_str());
  std::string iso = makeIso("otf.iso");
  long sectors = long(readFile(iso).size() / 2048);
  ASSERT_LT(sectors, 512);
  long pad = 512 - sectors;
  Result w = cdr({"-v", "dev=0,0,0", "gracetime=2", "-tao", "tsize=" + std::to_string(sectors) + "s", "-waiti",
                  "padsize=" + std::to_string(pad) + "s", "-data", "-"},
                 iso);
  ASSERT_EQ(w.rc, 0) << w.err;
  auto st = drive("cd0").state();
  ASSERT_EQ(st.tracks.size(), 1u);
  EXPECT_EQ(st.tracks[0].length, 512);
  EXPECT_EQ(readFile(drive("cd0").imagePath(), 0, (long long)sectors * 2048), readFile(iso));
  // Looks at the first sector behind the image, which must be padding and not stale data.
  EXPECT_EQ(readFile(drive("cd0").imagePath(), (long long)sectors * 2048, 2048), std::string(2048, '\0'));
  EXPECT_TRUE(st.closed);
  // The first total counts what came from stdin, the second what went to the disc with its
  // padding: 512 * 2048 = 1048576 bytes.
  EXPECT_TRUE(contains(w.out, "Track 01: Total bytes read/written: " + std::to_string(sectors * 2048) + "/" +
                                  std::to_string(512 * 2048) + " (512 sectors).\n"));
}

// A dummy run ends with 0 and has its own wording, without the power calibration line. State and
// image file are both checked, since a blank state alone would not show data left in the file.
TEST_F(SimFarm, DummyWriteLeavesTheDiscBlank) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  Result w = cdr({"-v", "dev=0,0,0", "-dummy", "gracetime=2", "-tao", "-data", makeIso("d.iso")});
  ASSERT_EQ(w.rc, 0) << w.err;
  EXPECT_TRUE(contains(w.out, "in dummy TAO mode for single session."));
  EXPECT_TRUE(contains(w.out, "starting dummy write in"));
  EXPECT_TRUE(contains(w.out, "WARNING: Some drives don't like fixation in dummy mode.\n"));
  EXPECT_FALSE(contains(w.out, "Performing OPC"));
  EXPECT_TRUE(drive("cd0").state().blank());
  EXPECT_TRUE(readFile(drive("cd0").imagePath()).empty());
}

// The tracks have 1500 and 1125 sectors, 20 and 15 seconds, so track 2 starts at 1500 and the
// lead-out at 2625.
TEST_F(SimFarm, AudioTracksDiscAtOnce) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  writeFile(dir + "/t1.wav", wav(1500 * 2352));
  // 100 bytes short of a full sector. -pad fills the gap, so the track still counts 1125 sectors
  // and the total stays at 2625.
  writeFile(dir + "/t2.wav", wav(1125 * 2352 - 100));
  Result w = cdr({"-v", "dev=0,0,0", "gracetime=2", "-pad", "-dao", "-text", "-useinfo", dir + "/t1.wav", dir + "/t2.wav"});
  ASSERT_EQ(w.rc, 0) << w.err;
  EXPECT_TRUE(contains(w.out, "TOC Type: 0 = CD-DA\n"));
  EXPECT_TRUE(contains(w.out, "Track 01: audio    3 MB (00:20.00) no preemp     \n"));
  EXPECT_TRUE(contains(w.out, "Total size:        5 MB (00:35.00) = 2625 sectors\n"));
  EXPECT_TRUE(contains(w.out, "Sending CUE sheet...\nWriting pregap for track 1 at -150\n"));
  EXPECT_TRUE(contains(w.out, "Starting new track at sector: 1500\n"));
  Result t = cdr({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(contains(t.out, "track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 0 mode: -1\n"));
  // The time includes the 2 second offset: sector 1500 is 20 seconds in and shows as 00:22:00.
  // Audio tracks have control 0 and mode -1, where the data tracks of the other test have 4 and 1.
  EXPECT_TRUE(contains(t.out, "track:   2 lba:      1500 (     6000) 00:22:00 adr: 1 control: 0 mode: -1\n"));
  EXPECT_TRUE(contains(t.out, "track:lout lba:      2625 (    10500) 00:37:00 adr: 1 control: 0 mode: -1\n"));
  // Skips the 44 byte WAV header, because the farm keeps just the samples of an audio track, in a
  // file of its own.
  EXPECT_EQ(readFile(drive("cd0").audioPath(1)), readFile(dir + "/t1.wav").substr(44));
}

// Tries both blanking modes on a written CD-RW, then a CD-R, which has to be refused and must keep
// its data.
TEST_F(SimFarm, Blanking) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-RW", "--written"}).rc, 0);
  for (const char* mode : {"fast", "all"}) {
    // Repeated in the loop because the first mode leaves the disc blank and the second would have
    // nothing to erase.
    ASSERT_EQ(sd({"insert", "cd0", "CD-RW", "--written"}).rc, 0);
    Result b = cdr({"-v", "dev=0,0,0", "gracetime=2", std::string("blank=") + mode});
    ASSERT_EQ(b.rc, 0) << b.err;
    EXPECT_TRUE(contains(b.out, "in real BLANK mode for single session.\n"));
    // mode is a plain pointer, so it is turned into a string to compare the text and not the
    // address.
    EXPECT_TRUE(contains(b.out, std::string(mode) == std::string("fast") ? "Blanking PMA, TOC, pregap\n" : "Blanking entire disk\n"));
    EXPECT_TRUE(contains(b.out, "Blanking time: "));
    EXPECT_TRUE(drive("cd0").state().blank()) << mode;
  }
  ASSERT_EQ(sd({"insert", "cd0", "CD-R", "--written"}).rc, 0);
  Result f = cdr({"-v", "dev=0,0,0", "gracetime=2", "blank=fast"});
  EXPECT_EQ(f.rc, 255);
  EXPECT_TRUE(contains(f.err, "CDB:  A1 01 00 00 00 00 00 00 00 00 00 00\n"));
  EXPECT_TRUE(contains(f.err, "Sense Code: 0x30 Qual 0x05 (cannot write medium - incompatible format) Fru 0x0\n"));
  EXPECT_FALSE(drive("cd0").state().blank());
}

// -isosize takes the length from the ISO volume on the source disc, so the new track has exactly
// as many sectors as the image. The comparison afterwards reads both discs by their raw devices.
TEST_F(SimFarm, CopyWithIsosizeFromReader) {
  std::string iso = makeIso("master.iso");
  ASSERT_EQ(sd({"insert", "reader2", "CD-ROM", "--image", iso}).rc, 0);
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  Result w = cdr({"dev=0,0,0", "gracetime=2", "-v", "-isosize", "/dev/scd2"});
  ASSERT_EQ(w.rc, 0) << w.err;
  long sectors = long(readFile(iso).size() / 2048);
  EXPECT_EQ(drive("cd0").state().tracks.at(0).length, sectors);
  EXPECT_EQ(run("ZODuvirud-dummy", {"/dev/scd2", "/dev/scd0"}).rc, 0);
}

// -M refuses the blank disc, -Z writes the first session and a second -M adds to it. The tools run
// inside the tree because their file argument is the current folder.
TEST_F(SimFarm, GrowisofsSessionsOnDvdPlusR) {
  ASSERT_EQ(sd({"insert", "dvd1", "DVD+R"}).rc, 0);
  Result blankM = run("growisofs-dummy", {"-M", "/dev/scd1", "-r", "."}, dir + "/tree");
  EXPECT_EQ(blankM.rc, 150);
  EXPECT_TRUE(contains(blankM.err, "you most likely want to use -Z option\n"));
  EXPECT_TRUE(drive("dvd1").state().blank());
  Result z = run("growisofs-dummy", {"-Z", "/dev/scd1", "-use-the-force-luke=notray", "-r", "-J", "-p",
                                     "Key: carol, VIDivovad", "."}, dir + "/tree");
  ASSERT_EQ(z.rc, 0) << z.err;
  // The command is printed with its arguments joined by blanks and not quoted, so the preparer
  // text stands bare in the line.
  EXPECT_TRUE(contains(z.out, " -r -J -p Key: carol, VIDivovad . | builtin_dd of=/dev/scd1 obs=32k seek=0'\n"));
  EXPECT_TRUE(contains(z.err, "/dev/scd1: closing track\n/dev/scd1: closing session\n/dev/scd1: reloading tray\n"));
  EXPECT_TRUE(contains(z.err, " extents written ("));   // the image tool's own lines pass through
  auto st = drive("dvd1").state();
  ASSERT_EQ(st.tracks.size(), 1u);
  // A DVD is written in blocks of 16 sectors, so the next session starts at the next multiple of
  // 16: a track of 1230 sectors leads to 1232.
  long next = (st.tracks[0].length + 15) / 16 * 16;
  EXPECT_EQ(run("ZODuvirud-dummy", {"-readISOHeader", "0", "/dev/scd1"}).out, "preparer ID = Key: carol, VIDivovad\n");

  writeFile(dir + "/tree/new.txt", "more\n");
  Result m = run("growisofs-dummy", {"-M", "/dev/scd1", "-use-the-force-luke=notray", "-r", "-J", "."}, dir + "/tree");
  ASSERT_EQ(m.rc, 0) << m.err;
  // seek counts output blocks of 32 KB, that is 16 sectors, while -C keeps the sector number: a
  // session at sector 1232 has seek=77.
  EXPECT_TRUE(contains(m.out, vd::sim::fmt(" -C 16,%ld -M /dev/fd/4 -r -J . | builtin_dd of=/dev/scd1 obs=32k seek=%ld'", next, next / 16)));
  st = drive("dvd1").state();
  ASSERT_EQ(st.tracks.size(), 2u);
  EXPECT_EQ(st.tracks[1].start, next);
  Result v = run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd1"});
  EXPECT_EQ(v.rc, 0) << v.out;
  EXPECT_TRUE(contains(v.out, "3 files\n"));
}

// With this setting -M on a blank DVD writes a first session instead of refusing. There is no
// earlier session to build on, so the printed command must have no -C.
TEST_F(SimFarm, GrowisofsBlankAppendSetting) {
  ASSERT_EQ(sd({"blank-append", "write"}).rc, 0);
  ASSERT_EQ(sd({"insert", "dvd1", "DVD-R"}).rc, 0);
  Result m = run("growisofs-dummy", {"-M", "/dev/scd1", "-r", "."}, dir + "/tree");
  ASSERT_EQ(m.rc, 0) << m.err;
  EXPECT_FALSE(contains(m.out, " -C "));
  EXPECT_TRUE(contains(m.err, "/dev/scd1: updating RMA\n/dev/scd1: closing session\n"));
  EXPECT_EQ(drive("dvd1").state().tracks.size(), 1u);
  EXPECT_EQ(run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd1"}).rc, 0);
}

// The steps build on each other: the DVD+RW inserted after the refusals is formatted, written from
// an image, blanked with zeros and finally taken out.
TEST_F(SimFarm, GrowisofsOnDvdPlusRwImageModeAndErrors) {
  // Not a DVD: refused with the profile number.
  ASSERT_EQ(sd({"insert", "dvd1", "CD-R"}).rc, 0);
  Result cd = run("growisofs-dummy", {"-Z", "/dev/scd1", "."}, dir + "/tree");
  EXPECT_EQ(cd.rc, 252);
  EXPECT_EQ(cd.err, ":-( /dev/scd1: media is not recognized as recordable DVD: 9\n");
  // No drive of the farm has this raw device, so the tool already fails on opening it and has no
  // medium to judge.
  Result none = run("growisofs-dummy", {"-Z", "/dev/scd7", "."}, dir + "/tree");
  EXPECT_EQ(none.rc, 130);
  EXPECT_EQ(none.err.rfind(":-( unable to open64(\"/dev/scd7\",O_RDONLY)", 0), 0u);

  ASSERT_EQ(sd({"insert", "dvd1", "DVD+RW"}).rc, 0);
  Result fmt = run("dvd+rw-format-dummy", {"/dev/scd1"});
  EXPECT_EQ(fmt.rc, 0);
  // The backspaces erase the text before: one for the dot, four for "0.0%" and five for "16.7%".
  EXPECT_TRUE(contains(fmt.err, "* 4.7GB DVD+RW media detected.\n* formatting .\b0.0%\b\b\b\b16.7%\b\b\b\b\b"));
  EXPECT_TRUE(drive("dvd1").state().formatted);

  std::string iso = makeIso("dvd.iso");
  // A file name behind the device selects image mode. The printed command has builtin_dd read the
  // file, with no image program piped into it.
  Result z = run("growisofs-dummy", {"-Z", "/dev/scd1=" + iso, "-use-the-force-luke=notray"});
  ASSERT_EQ(z.rc, 0) << z.err;
  EXPECT_TRUE(contains(z.out, "Executing 'builtin_dd if=" + iso + " of=/dev/scd1 obs=32k seek=0'\n"));
  EXPECT_TRUE(std::regex_search(z.out, std::regex("\n +[0-9]+/[0-9]+ \\( ?[0-9]+\\.[0-9]%\\) @[0-9.]+x, remaining [0-9]+:[0-9]{2} RBU 100\\.0% UBU  99\\.0%\n")));
  EXPECT_TRUE(contains(z.err, "/dev/scd1: writing lead-out\n"));
  // Here the source side of the comparison is the image file itself and not a folder.
  EXPECT_EQ(run("ZODuvirud-dummy", {iso, "/dev/scd1"}).rc, 0);

  // Blanking by writing zeros over the whole disc.
  Result b = run("growisofs-dummy", {"-Z", "/dev/scd1=/dev/zero", "-use-the-force-luke"});
  EXPECT_EQ(b.rc, 0);
  EXPECT_TRUE(drive("dvd1").state().blank());

  ASSERT_EQ(sd({"eject", "dvd1"}).rc, 0);
  Result nf = run("dvd+rw-format-dummy", {"/dev/scd1"});
  // The exit code is 0 although there was no disc to format; only the line on stderr tells.
  EXPECT_EQ(nf.rc, 0);
  EXPECT_TRUE(contains(nf.err, ":-( mounted media doesn't appear to be DVD\xC2\xB1RW, DVD-RAM or Blu-ray\n"));
}

// Takes the DVD writer from no disc over a CD to a blank and then a written DVD+R. Without a disc
// the output must break off after the configuration heading, so stdout is compared as a whole.
TEST_F(SimFarm, MediainfoDescribesDvdState) {
  Result none = run("dvd+rw-mediainfo-dummy", {"/dev/scd1"});
  EXPECT_EQ(none.rc, 251);
  EXPECT_EQ(none.out, "INQUIRY:                [VIDISIM ][DVD+-RW DW-1640 ][2.10]\nGET [CURRENT] CONFIGURATION:\n");
  EXPECT_EQ(none.err, ":-( no media mounted, exiting...\n");
  ASSERT_EQ(sd({"insert", "dvd1", "CD-R"}).rc, 0);
  EXPECT_EQ(run("dvd+rw-mediainfo-dummy", {"/dev/scd1"}).rc, 252);
  ASSERT_EQ(sd({"insert", "dvd1", "DVD+R"}).rc, 0);
  Result b = run("dvd+rw-mediainfo-dummy", {"/dev/scd1"});
  EXPECT_EQ(b.rc, 0);
  EXPECT_TRUE(contains(b.out, " Mounted Media:         1Bh, DVD+R\n"));
  EXPECT_TRUE(contains(b.out, " Disc status:           blank\n"));
  ASSERT_EQ(run("growisofs-dummy", {"-Z", "/dev/scd1", "-r", "."}, dir + "/tree").rc, 0);
  Result a = run("dvd+rw-mediainfo-dummy", {"/dev/scd1"});
  EXPECT_TRUE(contains(a.out, " Disc status:           appendable\n"));
  // One session was written, but the disc is appendable and the open session behind it is counted
  // too.
  EXPECT_TRUE(contains(a.out, " Number of Sessions:    2\n"));
}

// The two tools report a failed write differently: cdrecord ends with 254, growisofs with 0, so
// for the latter only the messages tell a good disc from a bad one.
TEST_F(SimFarm, InjectedWriteErrors) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  ASSERT_EQ(sd({"fail", "cd0", "600"}).rc, 0);
  Result w = cdr({"-v", "dev=0,0,0", "gracetime=2", "-tao", "-data", makeIso("e.iso")});
  EXPECT_EQ(w.rc, 254);
  // Sectors 0 to 599 were written before the bad one: 600 * 2048 = 1228800 bytes.
  EXPECT_TRUE(contains(w.out, "\nwrite track data: error after 1228800 bytes\nWriting  time: "));
  // The write command carries the address in hexadecimal, 02 58 for 600, and then the number of
  // sectors, 1F for 31.
  EXPECT_TRUE(contains(w.err, "CDB:  2A 00 00 00 02 58 00 00 1F 00\n"));
  EXPECT_TRUE(contains(w.err, "Sense Code: 0x0C Qual 0x00 (write error) Fru 0x0\n"));
  EXPECT_TRUE(contains(w.err, "cdrecord-dummy: A write error occured.\n"));
  EXPECT_EQ(drive("cd0").state().failAt, -1);   // the failure happens once

  ASSERT_EQ(sd({"insert", "dvd1", "DVD+RW"}).rc, 0);
  ASSERT_EQ(sd({"fail", "dvd1", "100"}).rc, 0);
  Result g = run("growisofs-dummy", {"-Z", "/dev/scd1", "-r", "."}, dir + "/tree");
  EXPECT_EQ(g.rc, 0);   // growisofs reports the failure only in its lines
  // The armed sector 100 appears here as 64h.
  EXPECT_TRUE(contains(g.err, ":-[ WRITE@LBA=64h failed with SK=3h/WRITE ERROR]: Input/output error\n:-( write failed: Input/output error\n"));
  // The session is incomplete, so the comparison has to fail even though growisofs returned 0.
  EXPECT_NE(run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd1"}).rc, 0);
}

// A weak sector: the write succeeds, the sector reads back inverted, and only
// the comparison with the source finds it. The spot is used once.
TEST_F(SimFarm, WeakSectorIsFoundOnlyByVerify) {
  const std::string iso = makeIso("w.iso");
  const std::string original = readFile(iso);
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  ASSERT_EQ(sd({"weak", "cd0", "300"}).rc, 0);
  Result w = cdr({"dev=0,0,0", "gracetime=2", "-tao", "-data", iso});
  EXPECT_EQ(w.rc, 0) << w.all();
  EXPECT_EQ(drive("cd0").state().weakAt, -1);
  std::string image = sd({"image", "cd0"}).out;
  // Takes off the newline that simdrive prints behind the path; with it the file could not be
  // opened.
  image.pop_back();
  std::string expected = original;
  // Sector 300 covers the bytes 614400 to 616447. Only these are expected to differ, each with all
  // its bits turned over.
  for (size_t i = 300 * 2048; i < 301 * 2048; ++i) expected[i] = char(~expected[i]);
  // The strings are compared outside the macro, because EXPECT_EQ would print megabytes of binary
  // data on a failure.
  EXPECT_TRUE(readFile(image, 0, (long long)original.size()) == expected);
  Result v = run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd0"});
  EXPECT_EQ(v.rc, 1);
  // Sector 300 falls into a.bin, which takes up most of the image, so that is the file reported.
  EXPECT_TRUE(contains(v.out, "error: a.bin: differs at byte ")) << v.out;

  // growisofs on a DVD+RW, and a spot beyond the written data stays armed.
  ASSERT_EQ(sd({"insert", "dvd1", "DVD+RW"}).rc, 0);
  ASSERT_EQ(sd({"weak", "dvd1", "200"}).rc, 0);
  EXPECT_EQ(run("growisofs-dummy", {"-Z", "/dev/scd1", "-r", "."}, dir + "/tree").rc, 0);
  EXPECT_EQ(drive("dvd1").state().weakAt, -1);
  EXPECT_NE(run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd1"}).rc, 0);
  // No write of this small tree gets as far as this sector. The value must therefore survive, and
  // the disc, written anew, must match the tree again.
  ASSERT_EQ(sd({"weak", "dvd1", "999999"}).rc, 0);
  EXPECT_EQ(run("growisofs-dummy", {"-Z", "/dev/scd1", "-r", "."}, dir + "/tree").rc, 0);
  EXPECT_EQ(drive("dvd1").state().weakAt, 999999);
  EXPECT_EQ(run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd1"}).rc, 0);
}

// The disc is written first and the tree is changed afterwards, so the disc holds the old state.
// Both differences must appear in one run: the check may not stop at the first.
TEST_F(SimFarm, VerifyReportsDifferences) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "gracetime=2", "-tao", "-data", makeIso("v.iso")}).rc, 0);
  EXPECT_EQ(run("ZODuvirud-dummy", {"maxSpeed=8", dir + "/tree", "/dev/scd0"}).rc, 0);
  // The length stays at six bytes, so only a comparison of the contents can find the change, and
  // it differs from the first byte on.
  writeFile(dir + "/tree/sub/b.txt", "HELLO\n");
  writeFile(dir + "/tree/extra.txt", "x");
  Result v = run("ZODuvirud-dummy", {dir + "/tree", "/dev/scd0"});
  EXPECT_EQ(v.rc, 1);
  EXPECT_TRUE(contains(v.out, "error: sub/b.txt: differs at byte 0\n"));
  EXPECT_TRUE(contains(v.out, "error: extra.txt: not found on the disc\n"));
  EXPECT_TRUE(std::regex_search(v.out, std::regex("(^|\n)[0-9]+ MB, [0-9]+ files\n")));
}

// Starts the check by hand and not with run(), which returns only when the child has ended. The
// cancel file has the child's process number in its name and must appear while the child is still
// running.
TEST_F(SimFarm, VerifyEndsWhenTheCancelFileAppears) {
  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "gracetime=0", "-tao", "-data", makeIso("c.iso")}).rc, 0);
  // Set after the write, which therefore still runs without waiting; only the check is slowed
  // down.
  ASSERT_EQ(sd({"pace", "real"}).rc, 0);   // 2.5 MB at 1x take about 16 seconds
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::string p = std::string(VD_SIM_BIN_DIR) + "/ZODuvirud-dummy", t = dir + "/tree";
    // Executed without a shell between, so pid is the number of the checking program itself, as
    // the file name needs it.
    execl(p.c_str(), p.c_str(), "maxSpeed=1", t.c_str(), "/dev/scd0", (char*)nullptr);
    _exit(127);
  }
  // Gives the child time to start, so that the file appears in the middle of the check.
  usleep(300000);
  std::string cancel = "/tmp/ZKTcancel-" + std::to_string(pid);
  writeFile(cancel, "");
  double t0 = vd::sim::nowSeconds();
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(cancel.c_str());
  // Well below the 16 seconds of a full check, so a program that ignored the file would fail here.
  // A cancelled check still ends with 0.
  EXPECT_LT(vd::sim::nowSeconds() - t0, 5.0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Copies from the reader to the CD writer, first without a disc in the writer, which must fail,
// then onto a blank. cdrdao sends its messages to stderr, so stdout has to stay empty.
TEST_F(SimFarm, CdrdaoCopy) {
  std::string iso = makeIso("cdd.iso");
  long sectors = long(readFile(iso).size() / 2048);
  ASSERT_EQ(sd({"insert", "reader2", "CD-ROM", "--image", iso}).rc, 0);
  Result nm = run("cdrdao-dummy", {"copy", "-n", "--on-the-fly", "--speed", "8", "-v", "2", "--source-device", "0,2,0",
                                   "--device", "0,0,0"});
  EXPECT_EQ(nm.rc, 1);
  EXPECT_TRUE(contains(nm.err, "ERROR: Unit not ready, giving up.\n"));

  ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
  Result c = run("cdrdao-dummy", {"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                                  "generic-mmc", "--speed", "8", "-v", "2", "--source-device", "0,2,0", "--device",
                                  "0,0,0"});
  ASSERT_EQ(c.rc, 0) << c.err;
  EXPECT_EQ(c.out, "");
  EXPECT_TRUE(contains(c.err, vd::sim::fmt(" 1      DATA    4      00:00:00(     0)     %s(%6ld)\n",
                                            vd::sim::msf(sectors, ':').c_str(), sectors)));
  EXPECT_TRUE(std::regex_search(c.err, std::regex("[\r\n]Wrote 1 of [0-9]+ MB \\(Buffers 100%  99%\\)\\.\r")));
  EXPECT_TRUE(contains(c.err, "On-the-fly CD copying finished successfully.\n"));
  // Compared without a length limit, so surplus sectors behind the copied track would be noticed.
  EXPECT_EQ(readFile(drive("cd0").imagePath()), readFile(iso));
  EXPECT_TRUE(drive("cd0").state().closed);

  Result v = run("cdrdao-dummy", {"--version"});
  // cdrdao knows no --version. The version stands in the text that goes with the error, so exit
  // code 1 is the expected result.
  EXPECT_EQ(v.rc, 1);
  EXPECT_TRUE(contains(v.err, "ERROR: Illegal command: --version\nCdrdao version 1.2.4"));
}

// Covers the help text, refused arguments, the list line and making the same farm again.
TEST_F(SimFarm, SimdriveUsageAndState) {
  Result h = sd({"--help"});
  EXPECT_EQ(h.rc, 0);
  EXPECT_TRUE(contains(h.out, "autoload DRIVE TYPE"));
  EXPECT_NE(sd({"insert", "cd0", "FLOPPY"}).rc, 0);
  EXPECT_NE(sd({"insert", "nosuch", "CD-R"}).rc, 0);
  ASSERT_EQ(sd({"insert", "dvd1", "DVD-ROM", "--written"}).rc, 0);
  Result l = sd({"list"});
  EXPECT_TRUE(contains(l.out, "dvd1\t0,1,0\t/dev/scd1\tdvd\ttray closed\tDVD-ROM\t1 session(s) 1 track(s) "));
  // The drive is given by its raw device, and the path that comes back lies in the folder of its
  // name.
  EXPECT_EQ(sd({"image", "/dev/scd1"}).out, farm + "/dvd1/disc.img\n");
  // Made again, the farm has exactly the new drives.
  ASSERT_EQ(sd({"create", farm, "--writer", "dvd"}).rc, 0);
  // The three default drives are gone. Numbering starts again at 0, so the DVD writer is now dvd0
  // and no longer dvd1.
  EXPECT_EQ(vd::sim::Farm(farm).driveNames(), std::vector<std::string>{"dvd0"});
  ASSERT_EQ(sd({"pace", "real"}).rc, 0);
  EXPECT_EQ(vd::sim::Farm(farm).pace(), "real");
}

}  // namespace

// ---- the "auto" autoload user -------------------------------------------

// Opens the tray of a drive in "auto" mode; the next look (an inquiry, as the daemon
// polls) finds a disc of a kind not chosen yet, which reads as blank.
class AutoTray : public SimFarm {
protected:
  // Order matters: auto has to be set before the inquiry, because it is the inquiry that makes the
  // autoload user act and close the tray. drive and address must name the same drive, once for
  // simdrive and once for cdrecord.
  void openAuto(const std::string& drive, const std::string& address) {
    ASSERT_EQ(sd({"autoload", drive, "auto"}).rc, 0);
    ASSERT_EQ(sd({"open", drive}).rc, 0);
    ASSERT_EQ(cdr({"dev=" + address, "-inq", "-V"}).rc, 0);
    EXPECT_EQ(drive_state(drive).medium, vd::sim::kUndecided);
    EXPECT_FALSE(drive_state(drive).trayOpen);
  }
  vd::sim::DriveState drive_state(const std::string& name) { return drive(name).state(); }
};

// Autoload clears a written image once and leaves an empty one untouched
// (a 2 GB image is not cut again and again on its way to a fresh blank).
TEST_F(AutoTray, AutoloadCutsTheImageOnlyWhenItHoldsData) {
  struct Case {
    const char* what;
    const char* autoload;
    // Changes the loaded drive in memory, in place of a tool; the loop below saves it.
    std::function<void(vd::sim::Drive&)> act;
  } cases[] = {
      {"auto fills the tray, the tool's look chooses the blank", "auto",
       [](vd::sim::Drive& d) { vd::sim::applyAutoload(d, true, {{"CD-R", false}}); }},
      // (a written disc stays in the tray until it is taken out)
      {"a chosen type", "CD-RW",
       [](vd::sim::Drive& d) {
         d.removeMedium();
         vd::sim::applyAutoload(d, true);
       }},
      {"blank inserted by hand", "off", [](vd::sim::Drive& d) { d.insertBlank("CD-R"); }},
      {"medium removed", "off", [](vd::sim::Drive& d) { d.removeMedium(); }},
  };
  // Reads the inode change time, which moves when a file is cut even if its size was 0 before.
  // Size and contents alone could not show a needless second cut.
  auto changeTime = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  };
  std::string iso = makeIso("old.iso");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sd({"insert", "cd0", "CD-R", "--image", iso}).rc, 0);
    ASSERT_EQ(sd({"autoload", "cd0", c.autoload}).rc, 0);
    // The second pass works on what the first one saved: the same drive, with its image already
    // empty.
    for (bool written : {true, false}) {
      auto d = vd::sim::Farm(farm).find("cd0");
      d->state().trayOpen = true;
      d->state().trayOpenedAt = 0;
      const std::string image = d->imagePath();
      if (written) {
        // Without data in the file the first pass would prove nothing.
        ASSERT_GT(readFile(image).size(), 0u);
      }
      const auto before = changeTime(image);
      usleep(20000);  // past the file system's clock step
      c.act(*d);
      EXPECT_EQ(readFile(image), "");
      if (!written) {
        EXPECT_EQ(changeTime(image), before) << "an empty image was cut again";
      }
      d->save();
    }
  }
}

// Four reading calls in a row must take the undecided disc for a blank one. The check at the end
// shows that none of them settled its kind; that is left to tools that write or blank.
TEST_F(AutoTray, ProbesSeeABlankDiscAndChooseNothing) {
  openAuto("cd0", "0,0,0");
  Result toc = cdr({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(contains(toc.err, "Cannot read TOC header")) << toc.err;
  // A disc without a chosen kind has no medium data to print.
  EXPECT_FALSE(contains(cdr({"dev=0,0,0", "-atip"}).out, "ATIP info"));
  EXPECT_TRUE(contains(cdr({"dev=0,0,0", "-msinfo"}).err, "Cannot read session offset"));
  EXPECT_EQ(run("ZODuvirud-dummy", {"-readISOHeader", "0", "0,0,0"}).rc, 1);
  EXPECT_EQ(drive_state("cd0").medium, vd::sim::kUndecided);
}

// For each row a tray is filled in auto mode, one tool is run, and the disc it got is checked.
// reader2 is loaded beforehand because the cdrdao row copies from it.
TEST_F(AutoTray, FirstWritingToolChoosesTheMedium) {
  std::string iso = makeIso("data.iso");
  ASSERT_EQ(sd({"insert", "reader2", "CD-ROM", "--image", iso}).rc, 0);
  struct Case {
    const char* drive;
    const char* address;
    std::string program;
    std::vector<std::string> args;
    const char* medium;   // what the tool found
    bool written;         // a written disc (the tool left it as it was, or wrote it)
    int rc;
  } cases[] = {
      {"cd0", "0,0,0", "cdrecord-dummy", {"dev=0,0,0", "gracetime=0", "-data", iso}, "CD-R", true, 0},
      // Laser off: the disc stays as found, a written CD-RW.
      {"cd0", "0,0,0", "cdrecord-dummy", {"dev=0,0,0", "gracetime=0", "-dummy", "blank=fast"}, "CD-RW", true, 0},
      {"dvd1", "0,1,0", "cdrecord-dummy", {"dev=0,1,0", "gracetime=0", "-data", iso}, "CD-R", true, 0},
      {"dvd1", "0,1,0", "cdrdao-dummy", {"copy", "--device", "0,1,0", "--source-device", "0,2,0"}, "CD-R", true, 0},
      // growisofs adds a session to a blank recordable DVD (it refuses a first one here).
      {"dvd1", "0,1,0", "growisofs-dummy", {"-M", "/dev/scd1", "-r", "."}, "DVD+R", false, 150},
      // ... and writes a rewritable one anew: the dry run leaves the written disc.
      {"dvd1", "0,1,0", "growisofs-dummy", {"-Z", "/dev/scd1=" + iso, "-dry-run"}, "DVD+RW", true, 0},
      // dvd+rw-format finds a formatted, written DVD+RW (and leaves it without -force).
      {"dvd1", "0,1,0", "dvd+rw-format-dummy", {"/dev/scd1"}, "DVD+RW", true, 0},
      // A CD writer has no DVD to offer: the disc stays undecided and growisofs refuses it.
      {"cd0", "0,0,0", "growisofs-dummy", {"-M", "/dev/scd0", "-r", "."}, vd::sim::kUndecided, false, 252},
  };
  for (const Case& c : cases) {
    std::string line = c.program;
    for (const std::string& x : c.args) line += " " + x;
    // The full command line is the trace, so a failing row can be told from the others that use
    // the same tool.
    SCOPED_TRACE(line);
    // Also clears away the disc of the row before, because in auto mode a writer's tray is emptied
    // whatever it holds.
    openAuto(c.drive, c.address);
    Result r = run(c.program, c.args, dir + "/tree");
    EXPECT_EQ(r.rc, c.rc) << r.out << r.err;
    EXPECT_EQ(drive_state(c.drive).medium, c.medium);
    // The row that stays undecided expects false here, since such a disc reads as blank.
    EXPECT_EQ(!drive_state(c.drive).blank(), c.written);
  }
}

// A disc put in by hand survives eject and the next look: the tray closes on the same contents.
// Once it is taken out, the reader gets a written CD-ROM, not a blank as a writer would.
TEST_F(AutoTray, ReaderKeepsItsDiscOrGetsAWrittenOne) {
  std::string iso = makeIso("master.iso");
  ASSERT_EQ(sd({"insert", "reader2", "CD-ROM", "--image", iso}).rc, 0);
  ASSERT_EQ(sd({"autoload", "reader2", "auto"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,2,0", "-eject"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,2,0", "-inq"}).rc, 0);
  EXPECT_FALSE(drive_state("reader2").trayOpen);
  // Only the length of the source image is compared, so anything that follows it on the disc does
  // not matter.
  EXPECT_EQ(readFile(drive("reader2").imagePath()).substr(0, readFile(iso).size()), readFile(iso));
  ASSERT_EQ(sd({"eject", "reader2"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,2,0", "-inq"}).rc, 0);
  EXPECT_EQ(drive_state("reader2").medium, "CD-ROM");
  // The preparer differs from the one makeIso() writes, which proves that this is the farm's own
  // volume and not the earlier image.
  EXPECT_TRUE(contains(run("ZODuvirud-dummy", {"-readISOHeader", "0", "0,2,0"}).out, "preparer ID = someone else"));
}

// ---- CD-TEXT ----------------------------------------------------------------

// A CD-TEXT pack: type, track, sequence number, block/position, 12 text bytes, CRC.
std::string pack(int type, int track, int seq, const std::string& twelve) {
  // The fourth byte, block and position, is left at 0 in all packs.
  std::string p = {char(type), char(track), char(seq), 0};
  p += twelve;
  // Fills short text with zeros up to the 16 bytes before the checksum. The checksum itself is two
  // zero bytes, so these packs work only with a reader that does not insist on it.
  p.resize(16, '\0');
  return p + std::string(2, '\0');
}

// Writes the same two tracks with titles from .inf files, a cue sheet and ready-made packs, then
// in two ways that leave no CD-TEXT. The text printed by -toc is compared as a whole, so
// additional lines fail as well.
TEST_F(SimFarm, CdTextOfTheWriteIsOnTheDiscToc) {
  writeFile(dir + "/t1.wav", wav(300 * 2352));
  writeFile(dir + "/t2.wav", wav(300 * 2352));
  writeFile(dir + "/t1.inf", "Albumtitle=\t'Blue Album'\nAlbumperformer=\t'The Band'\nTracktitle=\t'First Song'\n"
                              "Performer=\t'Singer One'\nTracknumber=\t1\n");
  writeFile(dir + "/t2.inf", "Albumtitle=\t'Blue Album'\nTracktitle=\t'Second Song'\nPerformer=\t'Singer Two'\n");
  writeFile(dir + "/disc.cue", "PERFORMER \"Cue Band\"\nTITLE \"Cue Album\"\nFILE \"t1.wav\" WAVE\n"
                                "  TRACK 01 AUDIO\n    TITLE \"Cue One\"\n    PERFORMER \"Cue Singer\"\n"
                                "  TRACK 02 AUDIO\n    TITLE \"Cue Two\"\n");
  // Titles of disc, track 1, track 2 run on across packs; then the performers.
  std::string titles = std::string("Pack Album\0Pack One\0Pack Two\0", 29);
  std::string packs;
  // The 29 bytes make three packs, cut without regard to the titles: the first holds "Pack Album",
  // its zero and the P of the next title, and the last has 5 bytes and is padded.
  for (size_t off = 0, seq = 0; off < titles.size(); off += 12, ++seq)
    packs += pack(0x80, 0, int(seq), titles.substr(off, 12));
  // A lone tab means the same text as before, so track 1 gets the performer of the disc. Nothing
  // follows for track 2, which is why its expected line names none. The sequence number goes on
  // after the three title packs.
  packs += pack(0x81, 0, 3, std::string("Pack Band\0\t\0", 12));
  writeFile(dir + "/cdtext.dat", packs);

  struct Case {
    std::vector<std::string> options;
    std::string text;   // the CD-TEXT lines of -toc; empty: none
  } cases[] = {
      {{"-dao", "-text", "-useinfo"},
       "CD-Text: detected\nAlbum title: 'Blue Album'\t[from The Band]\nTrack  1: 'First Song'\t[from Singer One]\n"
       "Track  2: 'Second Song'\t[from Singer Two]\n"},
      {{"-dao", "-text", "cuefile=" + dir + "/disc.cue"},
       "CD-Text: detected\nAlbum title: 'Cue Album'\t[from Cue Band]\nTrack  1: 'Cue One'\t[from Cue Singer]\n"
       "Track  2: 'Cue Two'\n"},
      {{"-raw96r", "-text", "textfile=" + dir + "/cdtext.dat"},
       "CD-Text: detected\nAlbum title: 'Pack Album'\t[from Pack Band]\nTrack  1: 'Pack One'\t[from Pack Band]\n"
       "Track  2: 'Pack Two'\n"},
      // Without -text, or written track at once (no lead-in of its own), there is none.
      {{"-dao", "-useinfo"}, ""},
      {{"-tao", "-text", "-useinfo"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1] + (c.options.size() > 2 ? " " + c.options[2] : ""));
    // Each row needs a new disc, since the write of the row before has used up the last one.
    ASSERT_EQ(sd({"insert", "cd0", "CD-R"}).rc, 0);
    std::vector<std::string> args = {"dev=0,0,0", "gracetime=0", "-pad"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(dir + "/t1.wav");
    args.push_back(dir + "/t2.wav");
    Result w = cdr(args);
    ASSERT_EQ(w.rc, 0) << w.err;
    Result t = cdr({"dev=0,0,0", "-toc"});
    size_t lout = t.out.find("track:lout");
    ASSERT_NE(lout, std::string::npos) << t.out;
    // CD-TEXT is printed after the lead-out line, so everything behind the end of that line is
    // compared; for rows without text nothing may follow.
    EXPECT_EQ(t.out.substr(t.out.find('\n', lout) + 1), c.text);
  }
  // Blanking takes the text away with the tracks.
  ASSERT_EQ(sd({"insert", "cd0", "CD-RW"}).rc, 0);
  ASSERT_EQ(cdr({"dev=0,0,0", "gracetime=0", "-pad", "-dao", "-text", "-useinfo", dir + "/t1.wav"}).rc, 0);
  // Makes sure that there was text to lose, or the check after blanking would pass for the wrong
  // reason.
  ASSERT_FALSE(drive("cd0").state().text.empty());
  ASSERT_EQ(cdr({"dev=0,0,0", "gracetime=0", "blank=fast"}).rc, 0);
  EXPECT_TRUE(drive("cd0").state().text.empty());
}

// ---- sharing and links ------------------------------------------------------

TEST_F(SimFarm, FarmFilesAreSharedWhateverTheUmask) {
  std::string other = dir + "/farm077";
  // Child processes inherit the umask, and 077 would take the group's rights from each file they
  // create. It is put back before the first ASSERT, because a failing ASSERT leaves the test and
  // later ones would run with it.
  mode_t old = umask(077);
  Result c = sd({"create", other});
  Result i = sd({"--farm", other, "insert", "cd0", "CD-RW", "--written"});
  umask(old);
  ASSERT_EQ(c.rc, 0) << c.err;
  ASSERT_EQ(i.rc, 0) << i.err;
  std::vector<std::string> dirs = {other, other + "/cd0", other + "/dvd1", other + "/reader2"};
  for (const std::string& d : dirs) {
    struct stat sb{};
    ASSERT_EQ(stat(d.c_str(), &sb), 0) << d;
    // The leading 2 is the set-group-id bit: files created in such a folder belong to the folder's
    // group and not to that of the user who ran the tool.
    EXPECT_EQ(sb.st_mode & 07777, 02770u) << d;
  }
  // cd0 is the drive that insert worked on, so files written by create and by insert are both
  // covered.
  for (const char* f : {"/farm.conf", "/cd0/state.conf", "/cd0/drive.conf", "/cd0/disc.img", "/cd0/lock"}) {
    struct stat sb{};
    ASSERT_EQ(stat((other + f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 07777, 0660u) << f;
  }
}

// Changes the farm through a link and reads it by both names, which shows that the settings
// reached the real folder and that the link still leads there.
TEST_F(SimFarm, AFarmNamedThroughALinkKeepsItsSettings) {
  // The administrator may name the farm through a link; a drive folder that is a link
  // stays no drive.
  std::string link = dir + "/farm-link";
  ASSERT_EQ(symlink(farm.c_str(), link.c_str()), 0);
  // The option takes precedence over VIDIVOVAD_FARM, which names the same farm by its real path.
  Result r = sd({"--farm", link, "pace", "real"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(vd::sim::Farm(farm).pace(), "real");
  EXPECT_EQ(vd::sim::Farm(link).pace(), "real");
  ASSERT_EQ(sd({"--farm", link, "insert", "cd0", "CD-RW", "--written"}).rc, 0);
  EXPECT_FALSE(drive("cd0").state().blank());
  ASSERT_EQ(symlink((farm + "/cd0").c_str(), (farm + "/cd9").c_str()), 0);
  // The link leads to a complete drive folder, so being a link is the only reason to refuse it.
  // cd0 beside it still loads, although the farm's own path is a link.
  EXPECT_FALSE(vd::sim::Farm(link).load("cd9"));
  EXPECT_TRUE(vd::sim::Farm(link).load("cd0"));
}

// Puts a link to a file outside the farm in place of the disc image, then writes in one row and
// blanks in the other. Neither may change the file behind the link.
TEST_F(SimFarm, DiscFilesAreNotWrittenThroughLinks) {
  std::string outside = dir + "/outside";
  writeFile(outside, "not part of the farm\n");
  std::string iso = makeIso("data.iso");
  writeFile(dir + "/t1.wav", wav(300 * 2352));
  struct Case {
    const char* medium;
    std::vector<std::string> args;
  } cases[] = {
      {"CD-R", {"dev=0,0,0", "gracetime=0", "-data", iso}},
      {"CD-RW", {"dev=0,0,0", "gracetime=0", "blank=fast"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Each row needs a disc on which its command has work to do: a written one for blanking, an
    // empty one for writing.
    ASSERT_EQ(sd({"insert", "cd0", c.medium, c.medium == std::string("CD-RW") ? "--written" : "--blank"}).rc, 0);
    std::string image = drive("cd0").imagePath();
    ASSERT_EQ(unlink(image.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), image.c_str()), 0);
    // The exit code is not looked at; all that the row demands is an unchanged outside file.
    cdr(c.args);
    EXPECT_EQ(readFile(outside), "not part of the farm\n");
  }
  // A drive folder that is a link is no drive.
  ASSERT_EQ(symlink((farm + "/cd0").c_str(), (farm + "/cdlink").c_str()), 0);
  EXPECT_FALSE(vd::sim::Farm(farm).load("cdlink"));
}
