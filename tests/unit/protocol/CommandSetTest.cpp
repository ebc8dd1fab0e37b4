// The command set: name escaping, the option commands' argument rules on a
// handler at one end of a socket pair, the statistics lines of the burn
// jobs, the reservation template and the export-directory listings.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "burn/Mkisofs.h"
#include "config/Config.h"
#include "protocol/BurnJob.h"
#include "protocol/CommandSet.h"
#include "protocol/Server.h"
#include "protocol/ServerPro.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

// Makes a new directory at each call, so tests that write files of the same name do not meet. The
// result is empty when no directory could be made.
std::string tempDir() {
  char tmpl[] = "/tmp/vd-commandset-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

// The temporary stream is closed at the end of the statement, so the content is complete when the
// code under test opens the file.
void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST(EscapeName, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"with blank", "with%20blank"},
      {"100%", "100%25"},
      {"tab\there", "tab%09here"},
      {"~!\x7f", "~!%7F"},
      {"\xc3\xa4", "%E4"},              // two-byte sequence: U+00E4
      {"\xc4\x80", "%u0100"},           // two-byte sequence above 255
      {"\xe2\x82\xac", "%E2%82%AC"},    // E2 82: second byte below A0, not a sequence
      {"\xe1\xa0\x80", "%u1800"},       // E1 A0 80: three-byte code
      {"\xc3", "%C3"},                  // lead byte at the end
      {"\xc3" "A", "%C3A"},             // lead byte without continuation
      {"\xe0\xa0\x80", "%E0%A0%80"},    // E0 is no lead byte here
      {"\xff\x80", "%FF%80"},
      {"", ""},
  };
  // A valid sequence is decoded first and its code is escaped: C3 A4 gives 3 * 64 + 0x24 = 0xE4,
  // so "%E4"; C4 80 gives 0x100, which no longer fits two digits and becomes "%u0100"; E1 A0 80
  // gives 0x1800. Bytes that form no accepted sequence are escaped one by one.
  for (const Case& c : cases) EXPECT_EQ(escapeName(c.in), c.out) << c.in;
}

TEST(Placeholder, MarkerIsReadBackByTheImageTransfer) {
  const std::string marker = placeholderMarker(5000, "my file.txt");
  // Blanks separate the fields of the marker, so the name has to be escaped; "my file.txt" would
  // otherwise look like two fields.
  EXPECT_EQ(marker, "///... 5000 my%20file.txt *");
  // The marker is put at the start of a zeroed 2048-byte sector, so the reader has to find its end
  // by itself.
  std::vector<unsigned char> sector(2048, 0);
  std::copy(marker.begin(), marker.end(), sector.begin());
  long long size = 0;
  auto header = placeholderHeader(sector.data(), sector.size(), &size);
  ASSERT_TRUE(header.has_value());
  // The header is the text between the leading "///... " and the closing " *", with the name still
  // escaped; the size is also returned as a number.
  EXPECT_EQ(*header, "5000 my%20file.txt");
  EXPECT_EQ(size, 5000);
}

TEST(ByteCount, OnlyPlainDecimalDigits) {
  // Starts at a value no accepted text can give, so the 0 below must come from the parser.
  long long n = -1;
  EXPECT_TRUE(parseByteCount("0", &n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(parseByteCount("123456789012", &n));
  EXPECT_EQ(n, 123456789012LL);
  // The run of nines is above the largest long long, 9223372036854775807; such a text must be
  // refused and not wrapped to some other size.
  for (const char* bad : {"", "-1", "12x", " 1", "0x10", "9999999999999999999"})
    EXPECT_FALSE(parseByteCount(bad, &n)) << bad;
}

TEST(Md5, DigestAndProgress) {
  const std::string d = tempDir();
  writeFile(d + "/abc", "abc");
  // Three full blocks of 64 KB and 10 bytes more, so that the last read is a short one.
  std::string big(3 * 65536 + 10, 'x');
  writeFile(d + "/big", big);
  std::vector<long long> steps;
  EXPECT_EQ(md5OfFile(d + "/abc", [&](long long kb) { steps.push_back(kb); }),
            "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(steps, std::vector<long long>({1}));
  steps.clear();
  md5OfFile(d + "/big", [&](long long kb) { steps.push_back(kb); });
  // The callback gets the kilobytes of each block, not a running total. The final 10 bytes are
  // rounded up to 1, as are the 3 bytes of the file above.
  EXPECT_EQ(steps, std::vector<long long>({64, 64, 64, 1}));
  try {
    md5OfFile(d + "/missing", nullptr);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "Cannot read " + d + "/missing on the server");
  }
}

TEST(ExportListing, StatOfADirectoryGivesTheTreeSize) {
  const std::string d = tempDir();
  ::mkdir((d + "/three").c_str(), 0700);
  for (const char* f : {"/three/a", "/three/b", "/three/c"}) writeFile(d + f, "1");
  struct stat st;
  // The size of a directory itself depends on the file system, so the expected line takes it from
  // stat instead of a fixed number.
  ASSERT_EQ(::stat((d + "/three").c_str(), &st), 0);
  EXPECT_EQ(statLine(d + "/three"),
            "d " + std::to_string(st.st_size) + " treeSizeKB 31000000003");
  // Nested files count, each rounded up to a whole kilobyte.
  ::mkdir((d + "/three/sub").c_str(), 0700);
  // One byte more than a kilobyte, so it counts as 2; with the three one-byte files at 1 each the
  // tree comes to 5.
  writeFile(d + "/three/sub/k", std::string(1025, 'k'));
  TreeSize t = treeSize(d + "/three");
  EXPECT_EQ(t.files, 4);
  EXPECT_EQ(t.kilobytes, 5);
  // Deeper than the limit is not counted.
  EXPECT_EQ(treeSize(d + "/three", 1).files, 3);
  EXPECT_EQ(statLine(d + "/three/a"), "f 1");
  // Asking for a missing path is an error here, while listEntryLine below answers with a line of
  // size 0.
  EXPECT_THROW(statLine(d + "/nothing"), Exception);
}

TEST(ExportListing, EntryLinesWithPlayingTime) {
  const std::string d = tempDir();
  // A 44-byte CD-format WAV header announcing 176400 * 3 data bytes.
  unsigned char h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                         16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0,
                         4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  // CD audio takes 44100 samples * 2 channels * 2 bytes = 176400 bytes a second, so this is three
  // seconds.
  const unsigned data = 176400 * 3;
  // Bytes 40 to 43 hold the data length, lowest byte first: 529200 is 0x00081330 and is stored as
  // 30 13 08 00.
  for (int i = 0; i < 4; ++i) h[40 + i] = static_cast<unsigned char>(data >> (8 * i));
  // The length is given because the header contains zero bytes. No sound data follows, so the
  // playing time can come from nothing but the header.
  writeFile(d + "/song one.wav", std::string(reinterpret_cast<char*>(h), 44));
  writeFile(d + "/broken.wav", "no header");
  EXPECT_EQ(listEntryLine(d, "song one.wav"), "f 44 song%20one.wav WAV 3");
  // Without a readable header the line keeps type and size but has no WAV field; the listing does
  // not fail.
  EXPECT_EQ(listEntryLine(d, "broken.wav"), "f 9 broken.wav");
  EXPECT_EQ(listEntryLine(d, "missing"), "f 0 missing");
}

// Reads the expected lines from the source tree, leaving out empty lines and those starting with
// '#'. getline drops the line end, so it is put back for the comparison with complete lines. A
// missing file gives an empty list.
std::vector<std::string> fixtureLines(const std::string& name) {
  std::ifstream in(std::string(VD_SOURCE_DIR) + "/tests/unit/protocol/fixtures/" + name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line + "\n");
  return lines;
}

TEST(StatisticsLines, FormatsOfTheStatisticsFiles) {
  const std::vector<std::string> expected = fixtureLines("statistics_lines.txt");
  // Has to be fatal, because the entries 0 to 5 are used below without another check.
  ASSERT_EQ(expected.size(), 6u);

  SessionRecord r;
  r.now = "20040307 09:05:01";
  r.user = "alice";
  r.waitSeconds = 125;
  r.writeSeconds = 600;
  // 1000 sectors of 2048 bytes written
  r.bytes = static_cast<long long>(writtenKilobytes(1000, 0, 2048)) * 1024;
  r.letters = "S";
  r.result = "OK";
  EXPECT_EQ(sessionsLine(r), expected[0]);
  r.result = "can't make CD-image";
  EXPECT_EQ(sessionsLine(r), expected[1]);

  SessionRecord p;
  p.now = "20040307 09:05:01";
  p.user = "a-very-long-user-name-indeed";  // never cut
  p.waitSeconds = 25 * 3600;                // only the remainder of a day shows
  p.letters = "SDD";
  p.result = "OK";
  p.withProject = true;
  p.project = {"from A", "to B", "label x", "my contents"};
  EXPECT_EQ(sessionsLine(p), expected[2]);

  MediumRecord m;
  m.manufacturerIndex = 0;
  m.blocksTotal = 359844;
  m.blocksCurrent = 1000;
  m.writingSpeed = 16;
  EXPECT_EQ(cdinfosLine(m, "OK"), expected[3]);
  // Starts from a fresh record, so apart from the erasable flag the line shows the defaults.
  MediumRecord e;
  e.erasable = 1;
  EXPECT_EQ(cdinfosLine(e, "reservation timeout"), expected[4]);

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct tm tm = {};
  // Years count from 1900 and months from 0, so this is 7 March 2004, 09:05:01, the same moment as
  // in the records above.
  tm.tm_year = 104;
  tm.tm_mon = 2;
  tm.tm_mday = 7;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 1;
  // timegm reads the fields as UTC. With TZ set to UTC as well, a conversion to local time gives
  // the same text on every machine.
  EXPECT_EQ(connectsLine(::timegm(&tm), "unknown", 25 * 3600, 12345u), expected[5]);
}

TEST(StatisticsLines, WrittenKilobytes) {
  EXPECT_EQ(writtenKilobytes(1000, 0, 2048), 2000);
  // The second number is taken off the first: (1000 - 400) sectors * 2 KB = 1200.
  EXPECT_EQ(writtenKilobytes(1000, 400, 2048), 1200);
  EXPECT_EQ(writtenKilobytes(1000, 1000, 2048), 0);
  // The difference would be negative here; the result stops at 0.
  EXPECT_EQ(writtenKilobytes(10, 20, 2048), 0);
  EXPECT_EQ(writtenKilobytes(1000, 0, 2352), 2000);  // 2352 / 512 = 4
  EXPECT_EQ(formatDuration(0), "00:00:00");
  EXPECT_EQ(formatDuration(3661), "01:01:01");
}

TEST(ReservationTemplate, PlaceholdersFirstOccurrenceOnly) {
  const std::string line =
      "Insert a CD-R(W) into No. $writerNo ($writerType) within %d min ($reservedMinutes), "
      "not $writerNo\n";
  // The first "CD-R(W)" gives way to the medium, and the minutes go into both %d and
  // $reservedMinutes. The second $writerNo stays as it is, and the line end is dropped.
  EXPECT_EQ(reservationLine(line, 10, 3, "SIM DVD-1", "DVD+R"),
            "Insert a DVD+R into No. 3 (SIM DVD-1) within 10 min (10), not $writerNo");
  // For CD-RW the wording "CD-R(W)" already fits and is kept.
  EXPECT_EQ(reservationLine(line, 5, 1, "X", "CD-RW"),
            "Insert a CD-R(W) into No. 1 (X) within 5 min (5), not $writerNo");
  EXPECT_EQ(reservationLine("\n", 5, 1, "X", ""), "");
}

TEST(ReservationTemplate, LinesAsReadWithTheBuffer) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\nb\n", {"a\n", "b\n"}},
      {"a\n\nlast without end", {"a\n", "\n"}},
      {std::string(1500, 'x') + "\n", {std::string(1023, 'x'), std::string(477, 'x') + "\n"}},
      {std::string(1030, 'y'), {std::string(1023, 'y')}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // fmemopen wants a writable buffer and the cases are const, so it gets a copy that lives until
    // the stream is closed.
    std::string text = c.text;
    FILE* f = ::fmemopen(text.empty() ? nullptr : text.data(), text.size(), "r");
    // fmemopen need not accept a size of 0, so the empty case reads an empty temporary file.
    if (text.empty()) f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Pieces hold at most 1023 characters, and a last piece without a line end is lost. So 1500 x
    // and a line end give 1023 and 477, while 1030 y give just the first 1023; the other 7 are
    // dropped.
    EXPECT_EQ(templateLines(f), c.lines) << c.text.substr(0, 20);
    std::fclose(f);
  }
}

// ---- option commands on a live handler ----

class OptionCommands : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. The configuration is global, so a value one test sets
  // stays for the next; tests that depend on a limit set it themselves first.
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    const std::string& d = *dir_;
    ::mkdir((d + "/log").c_str(), 0700);
    std::ofstream(d + "/config") << "logDir = " << d << "/log\n"
                                 << "anonymousUse = on\n";
    ::setenv("VIDivovadConfig", (d + "/config").c_str(), 1);
    // Must follow both steps above: the file has to be complete and the variable has to name it
    // before the configuration is loaded.
    config.load("");
  }

  void SetUp() override {
    // The handler gets the first end as its connection; the test plays the client on the second.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    Connection c;
    c.fd = fds_[0];
    server_ = std::make_unique<ServerPro>(c, config);  // the handler class of every connection
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override {
    // The handler goes first, while the client's end is still open, so its destructor does not
    // meet a closed peer.
    server_.reset();
    ::close(fds_[1]);
  }

  // Sends one line, runs the command and returns what the server sent.
  std::string run(const std::string& line) {
    // The whole line is written before readCommand runs. Both ends are served by this one thread,
    // so a handler waiting for more input than was sent would block the test.
    std::string text = line + "\n";
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    server_->readCommand();
    return vdtest::readAvailable(fds_[1], 100);
  }

  static std::string* dir_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<Server> server_;
};

std::string* OptionCommands::dir_ = nullptr;

TEST_F(OptionCommands, SetCopiesRange) {
  config.maxCopies = 4;
  struct Case {
    const char* line;
    const char* reply;
    // The value after the command, not the one asked for: a refused command must leave the
    // previous one, so the order of the rows matters.
    int copies;
  } cases[] = {
      {"setCopies 3", "OK \n", 3},
      {"setCopies 0", "ERR missing or invalid argument\n", 3},
      {"setCopies 5", "ERR missing or invalid argument\n", 3},
      {"setCopies 4", "OK \n", 4},
      {"setCopies", "ERR missing or invalid argument\n", 4},
      {"setCopies 2 2", "ERR missing or invalid argument\n", 4},
      {"setCopies two", "ERR missing or invalid argument\n", 4},
      {"setCopies 1", "OK \n", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.line), c.reply) << c.line;
    EXPECT_EQ(server_->options().copies, c.copies) << c.line;
  }
}

TEST_F(OptionCommands, SetSpeedIsCappedByTheWriters) {
  config.maxSpeed = 16;
  // Too high a speed is lowered to the limit and still answered with OK, unlike setCopies, which
  // refuses a value above its limit.
  EXPECT_EQ(run("setSpeed 99"), "OK \n");
  EXPECT_EQ(server_->options().speed, 16);
  EXPECT_EQ(run("setSpeed 8"), "OK \n");
  EXPECT_EQ(server_->options().speed, 8);
  EXPECT_EQ(run("setSpeed fast"), "ERR missing or invalid argument\n");
  EXPECT_EQ(run("setSpeed"), "ERR missing or invalid argument\n");
  EXPECT_EQ(server_->options().speed, 8);
}

TEST_F(OptionCommands, KeysAndVolumeIDAreCut) {
  const std::string key40(40, 'k');
  EXPECT_EQ(run("setAcceptKey " + key40), "OK \n");
  // setAcceptKey cuts the key from 40 to 32 characters and sets both keys; setWriteProtection
  // below changes its own and leaves this one alone.
  EXPECT_EQ(server_->options().acceptKey, std::string(32, 'k'));
  EXPECT_EQ(server_->options().writeProtectionKey, std::string(32, 'k'));
  EXPECT_EQ(run("setWriteProtection short"), "OK \n");
  EXPECT_EQ(server_->options().writeProtectionKey, "short");
  EXPECT_EQ(server_->options().acceptKey, std::string(32, 'k'));
  EXPECT_EQ(run("setVolumeID " + std::string(40, 'v')), "OK \n");
  EXPECT_EQ(server_->options().volumeID, std::string(32, 'v'));
  EXPECT_EQ(run("setWaitForEmptyCD"), "OK \n");
  // Waiting for an empty medium excludes accepting one by key, so this command clears the key set
  // earlier.
  EXPECT_EQ(server_->options().acceptKey, "");
  EXPECT_TRUE(server_->options().rejectWithoutUserID);
}

TEST_F(OptionCommands, UsageTexts) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"setMedium", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]\n"},
      {"setMedium CD-R CD-RW", "ERR setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R]\n"},
      {"setAcceptKey", "ERR setAcceptKey <key>\n"},
      {"setWriteProtection a b", "ERR setWriteProtection <key>\n"},
      {"setVolumeID", "ERR setVolumeID <ID>\n"},
      {"setBootImage", "ERR setBootImage <filename>\n"},
      {"setBootImage a/../../b", "ERR file name contains /../\n"},
      {"setProjectInfo a b c", "ERR setProjectInfo <from> <to> <label> <contents>\n"},
      {"getSessionInfo", "ERR in command getSessionInfo\n"},
      {"listProjects x", "ERR error in command\n"},
  };
  // All lines go to one handler, so each refusal must also leave it ready for the next command.
  for (const Case& c : cases) EXPECT_EQ(run(c.line), c.reply) << c.line;
}

TEST_F(OptionCommands, MediumAndFlags) {
  // Without any writer DVD+RW is refused while CD-RW is still accepted, and the refusal keeps the
  // medium chosen before.
  config.writerCount = 0;
  EXPECT_EQ(run("setMedium CD-RW"), "OK \n");
  EXPECT_EQ(server_->options().medium, "CD-RW");
  EXPECT_EQ(run("setMedium DVD+RW"), "ERR No DVD+RW writer available!\n");
  EXPECT_EQ(server_->options().medium, "CD-RW");
  EXPECT_EQ(run("setBootImage //boot/img.bin"), "OK \n");
  // Leading slashes are removed, so the name is kept as a relative one.
  EXPECT_EQ(server_->options().bootImage, "boot/img.bin");
  EXPECT_EQ(run("setProtocol 2"), "OK \n");
  EXPECT_EQ(run("resetOptions"), "OK \n");
  EXPECT_FALSE(server_->options().joliet);
  EXPECT_EQ(run("setJoliet"), "OK \n");
  // Command names are matched without regard to case.
  EXPECT_EQ(run("SETROCKRIDGE"), "OK \n");
  EXPECT_TRUE(server_->options().joliet);
  EXPECT_TRUE(server_->options().rockRidge);
  EXPECT_FALSE(server_->options().HFS);
  // Still empty since resetOptions; the commands after it did not choose a medium.
  EXPECT_EQ(server_->options().medium, "");
}

TEST_F(OptionCommands, RefusedUploadsSkipTheirData) {
  // Data that would be answered differently if it were read as a command.
  const std::string data = "frobnicate\n";
  // The announced size is 11 bytes, the line end included.
  const std::string n = std::to_string(data.size());
  struct Case {
    std::string line, reply;
  } cases[] = {
      {"putFile a.txt " + n + " 644 0", "ERR no open session\n"},
      {"putFile a.txt " + n + " 644 0 extra", "ERR error in command\n"},
      {"putFile a.txt " + n + " 644", "ERR error in command\n"},
      {"putFileContinue " + n, "ERR no open session\n"},
      {"putTrack wav " + n, "ERR no open session\n"},
  };
  for (const Case& c : cases) {
    // run() adds the last line end itself, so it is left off the data here. On the wire the first
    // case is "putFile a.txt 11 644 0", a line end, and then exactly the 11 announced bytes.
    EXPECT_EQ(run(c.line + "\n" + data.substr(0, data.size() - 1)), c.reply) << c.line;
    // Shows that just the data was skipped. With too little skipped, the rest would be read as a
    // command and answered in place of noop; with too much, part of noop would be lost. This holds
    // for a wrong number of arguments too.
    EXPECT_EQ(run("noop"), "OK \n") << c.line;
  }
}

}  // namespace
}  // namespace vd
