/*
 * Runs the upload against a station held in memory, so no network is involved. Pipeline is checked
 * alone first, with sent commands and reply lines fed by hand. The Uploader tests then write real
 * files to a temporary folder, wrap them as UploadItems and pass them to run(); FakeStation parses
 * the bytes inside write() and queues the answers that readLine() hands back. Both sides depend on
 * the data length in a command line, since it alone tells where the next command begins. The last
 * test covers the replacement of control and malformed bytes in station texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "Connection.h"
#include "Upload.h"
#include "runtime/Files.h"

namespace vdc {
namespace {

// ------------------------------------------------------------ Pipeline

TEST(Pipeline, RepliesMatchTheCommandsInOrder) {
  struct Step {
    char op;               // 's' sent, 'r' reply
    const char* text;      // what (sent) or the station's line (reply)
    long long bytes;       // sent: data bytes
    bool final;            // reply: whether it answered a command
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    long long acknowledged;
    const char* failedWhat;    // "" when nothing failed
    const char* failedReason;
    // Commands still unanswered after the last step.
    size_t left;
  };
  // In the refusal in mid-window, a (1 byte) and c (4) are acknowledged, which gives 5; b is
  // refused and d remains in flight. Commands after a refusal still take their replies in turn, or
  // the later answers would be credited to the wrong ones.
  const Case cases[] = {
      {"all acknowledged",
       {{'s', "a", 10, false}, {'s', "b", 20, false}, {'s', "c", 30, false},
        {'r', "OK file stored", 0, true}, {'r', "OK file stored", 0, true}, {'r', "OK file stored", 0, true}},
       60, "", "", 0},
      {"messages between replies answer nothing",
       {{'s', "a", 10, false}, {'r', "HINT files 1", 0, false}, {'r', "INFO x", 0, false},
        {'r', "701 sector 3", 0, false}, {'r', "OK ", 0, true}},
       10, "", "", 0},
      {"an error in the middle of the window names its own command",
       {{'s', "a", 1, false}, {'s', "b", 2, false}, {'s', "c", 4, false}, {'s', "d", 8, false},
        {'r', "OK ", 0, true}, {'r', "ERR session to big", 0, true}, {'r', "OK ", 0, true}},
       5, "b", "session to big", 1},
      {"the first of two errors is the one reported",
       {{'s', "a", 1, false}, {'s', "b", 2, false}, {'s', "c", 4, false},
        {'r', "ERR cannot open file", 0, true}, {'r', "ERR no open file", 0, true}, {'r', "OK ", 0, true}},
       4, "a", "cannot open file", 0},
      {"unanswered commands are not acknowledged",
       {{'s', "a", 100, false}, {'s', "b", 200, false}, {'r', "OK ", 0, true}},
       100, "", "", 1},
      {"a bare ERR has an empty reason",
       {{'s', "a", 1, false}, {'r', "ERR", 0, true}},
       0, "a", "", 0},
  };
  for (const Case& c : cases) {
    Pipeline p;
    for (const Step& s : c.steps) {
      if (s.op == 's') {
        // room() is not asked in this test, so the fixed 100 wire bytes have no influence on the
        // results.
        p.sent(s.text, s.bytes, 100);
      } else {
        EXPECT_EQ(p.reply(s.text), s.final) << c.what << ": " << s.text;
      }
    }
    EXPECT_EQ(p.acknowledged(), c.acknowledged) << c.what;
    // Converted to std::string so that the contents are compared and not two pointers.
    EXPECT_EQ(p.failed(), std::string(c.failedWhat) != "") << c.what;
    EXPECT_EQ(p.failedWhat(), c.failedWhat) << c.what;
    EXPECT_EQ(p.failedReason(), c.failedReason) << c.what;
    EXPECT_EQ(p.inFlight(), c.left) << c.what;
  }
}

TEST(Pipeline, AReplyWithNothingInFlightIsOutOfStep) {
  Pipeline p;
  p.sent("a", 1, 10);
  EXPECT_TRUE(p.reply("OK "));
  try {
    // The only command was answered above, so this second reply has nothing to belong to.
    p.reply("OK ");
    ADD_FAILURE() << "accepted a reply to nothing";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code, kExitLost);
  }
}

TEST(Pipeline, WindowOfCommandsAndBytes) {
  // At most three commands and 1000 bytes, small enough to reach each limit by itself.
  Pipeline p(Pipeline::Limits{3, 1000});
  EXPECT_TRUE(p.room(5000));  // nothing in flight: even a big command goes
  p.sent("a", 0, 5000);
  EXPECT_FALSE(p.room(1));
  p.reply("OK ");
  p.sent("b", 0, 400);
  // 400 bytes are in flight, so 600 more reach the limit of 1000 exactly and are allowed, while
  // 601 are not.
  EXPECT_TRUE(p.room(600));
  EXPECT_FALSE(p.room(601));
  p.sent("c", 0, 100);
  p.sent("d", 0, 100);
  EXPECT_FALSE(p.room(1));  // three commands
  p.reply("OK ");
  // The reply took off the oldest command, b with 400 bytes. c and d remain with 200, which leaves
  // room for exactly 800.
  EXPECT_TRUE(p.room(800));
  EXPECT_EQ(p.bytesInFlight(), 200u);
}

// ------------------------------------------------------------ Uploader

// A station in memory: parses what the client writes (lines and the data
// that follow them), answers each command, and lets the client read the
// answers only as far as the test allows.
class FakeStation : public Link {
 public:
  std::string refuse;           // a putFile/mkdir of this name gets ERR
  std::string reason = "cannot open file";
  size_t writes = 0;
  // Commands are answered within write(), so the final replies still unread stand for commands the
  // uploader has in flight.
  size_t maxUnread = 0;         // most commands answered but not yet read
  std::vector<std::string> commands;
  std::vector<std::string> stored;  // names and their data: "name=data"
  // Commands are still taken and answered; only the reading of the replies is held back.
  bool silent = false;

  void write(const char* data, size_t n) override {
    ++writes;
    in_.append(data, n);
    parse();
  }
  // Returns at once and ignores the time-out, so a test of silence does not really wait.
  bool readLine(std::string* line, int) override {
    if (silent || replies_.empty()) return false;
    *line = replies_.front();
    replies_.pop_front();
    return true;
  }

 private:
  // Bytes received but not yet parsed; a command may be spread over several writes.
  std::string in_;
  std::deque<std::string> replies_;
  std::string open_;  // putFileStart name

  void answer(const std::string& l) {
    replies_.push_back(l);
    size_t finals = 0;
    // Messages such as INFO lines answer no command and must not raise the count.
    for (const std::string& r : replies_) finals += isFinal(r) ? 1 : 0;
    if (finals > maxUnread) maxUnread = finals;
  }
  void parse() {
    for (;;) {
      const size_t nl = in_.find('\n');
      if (nl == std::string::npos) return;
      const std::string line = in_.substr(0, nl);
      std::vector<std::string> w;
      size_t at = 0;
      // With <= even an empty line yields one empty word, so w[0] below is there to read.
      while (at <= line.size()) {
        const size_t sp = line.find(' ', at);
        w.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
        if (sp == std::string::npos) break;
        at = sp + 1;
      }
      // The length is the third word of putFile and putTrack but the second of putFileContinue;
      // commands not listed here carry no data.
      size_t data = 0;
      if (w[0] == "putFile") data = std::stoul(w[2]);
      if (w[0] == "putFileContinue") data = std::stoul(w[1]);
      if (w[0] == "putTrack") data = std::stoul(w[2]);
      // Nothing has been removed yet, so the next write finds the line again and parses it anew
      // with more data behind it.
      if (in_.size() < nl + 1 + data) return;  // the data are not all there yet
      const std::string bytes = in_.substr(nl + 1, data);
      // Line and data go together and before any refusal; the data of a refused file would
      // otherwise be read as the next command.
      in_.erase(0, nl + 1 + data);
      // Logged before the refusal check, so refused commands are counted too.
      commands.push_back(w[0] + (w.size() > 1 ? " " + w[1] : ""));
      if ((w[0] == "putFile" || w[0] == "mkdir" || w[0] == "putFileStart") && w[1] == refuse) {
        // A message ahead of the ERR makes the client pass over a line that is no final reply.
        answer("INFO about to refuse");
        answer("ERR " + reason);
        continue;
      }
      if (w[0] == "putFile") stored.push_back(w[1] + "=" + bytes);
      if (w[0] == "putFileStart") open_ = w[1] + "=";
      if (w[0] == "putFileContinue") open_ += bytes;
      // A file sent in pieces is listed only now, so one without its end never shows up in stored.
      if (w[0] == "putFileEnd") stored.push_back(open_);
      if (w[0] == "putTrack") stored.push_back("track " + w[1] + "=" + bytes);
      answer("OK done");
    }
  }
};

// "f<i>" (built with snprintf: GCC 12 warns wrongly about "f" + to_string).
std::string numbered(int i) {
  // Large enough for any 32-bit int: the f, up to 11 characters and the closing zero make 13.
  char b[16];
  std::snprintf(b, sizeof b, "f%d", i);
  return b;
}

class UploadTest : public ::testing::Test {
 protected:
  std::string dir;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place. Each test gets its own
    // folder.
    char tmpl[] = "/tmp/vd-upload-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // Creates the file at once and takes the size from the data, so the item matches the disk unless
  // a test changes it afterwards.
  UploadItem file(const std::string& name, const std::string& data) {
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    UploadItem it;
    it.kind = UploadItem::File;
    it.path = path;
    it.rel = name;
    it.size = static_cast<long long>(data.size());
    return it;
  }
};

TEST_F(UploadTest, SmallFilesGoOneCommandEachManyInFlight) {
  std::vector<UploadItem> items;
  UploadItem folder;
  folder.kind = UploadItem::Folder;
  folder.path = dir + "/sub";
  folder.rel = "sub";
  items.push_back(folder);
  // The letter changes with the number, so data stored under the wrong name would be noticed.
  for (int i = 0; i < 500; ++i) items.push_back(file(numbered(i), std::string(4096, 'a' + i % 26)));
  FakeStation station;
  std::vector<long long> progress;
  Uploader::Hooks hooks;
  hooks.progress = [&](long long n) { progress.push_back(n); };
  Uploader up(station, hooks, Pipeline::Limits{64, 8 << 20});
  up.run(items);
  ASSERT_EQ(station.commands.size(), 501u);
  EXPECT_EQ(station.commands[0], "mkdir sub");
  EXPECT_EQ(station.commands[1], "putFile f0");
  // The last file has index 499 here but 500 among the commands, because mkdir stores nothing.
  EXPECT_EQ(station.stored[499], "f499=" + std::string(4096, 'a' + 499 % 26));
  // Many commands per write, and never more than the window unanswered.
  EXPECT_LT(station.writes, 100u);
  EXPECT_LE(station.maxUnread, 64u);
  // More than one reply waiting at once shows that the uploader does not pause after each command.
  EXPECT_GT(station.maxUnread, 1u);
  // The folder adds nothing, as commands without data count 0 bytes.
  EXPECT_EQ(up.acknowledged(), 500LL * 4096);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 500LL * 4096);
  for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1]);
}

TEST_F(UploadTest, BigFilesGoInPiecesAndTracksStartOnce) {
  std::string big;
  // The text does not repeat, so a lost or swapped piece would show in the comparison. It is 13890
  // bytes long: 13 pieces of 1024 and a rest of 578.
  for (int i = 0; i < 3000; ++i) big += std::to_string(i) + ",";
  UploadItem track = file("t.wav", std::string(2500, 'w'));
  track.kind = UploadItem::Track;
  track.trackType = "wav";
  UploadItem text;
  text.kind = UploadItem::Text;
  text.path = "CD-TEXT";
  text.text = "Title=x\n";
  FakeStation station;
  // The last two arguments are the reply time-out in milliseconds and the piece size in bytes.
  Uploader up(station, {}, Pipeline::Limits{}, 1000, 1024);
  up.run({file("big", big), track, text});
  // The track's 2500 bytes make pieces of 1024, 1024 and 452: the first names the type, the others
  // say continue. The default mode 0644 goes out as octal digits.
  const std::vector<std::string> want = {
      "putFileStart big", "putFileContinue 1024", "putFileContinue 1024", "putFileContinue 1024",
      "putFileContinue 1024", "putFileContinue 1024", "putFileContinue 1024", "putFileContinue 1024",
      "putFileContinue 1024", "putFileContinue 1024", "putFileContinue 1024", "putFileContinue 1024",
      "putFileContinue 1024", "putFileContinue 1024", "putFileContinue " + std::to_string(big.size() % 1024),
      "putFileEnd 644", "putTrack wav", "putTrack continue", "putTrack continue", "putTrack inf"};
  EXPECT_EQ(station.commands, want);
  EXPECT_EQ(station.stored[0], "big=" + big);
  // The 8 bytes of the CD-TEXT item are not part of the acknowledged count.
  EXPECT_EQ(up.acknowledged(), static_cast<long long>(big.size() + 2500));
}

TEST_F(UploadTest, AnErrorInTheMiddleStopsAndNamesTheFile) {
  std::vector<UploadItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back(file(numbered(i), std::string(100, 'x')));
  FakeStation station;
  station.refuse = "f500";
  station.reason = "session to big";
  std::vector<std::string> messages;
  Uploader::Hooks hooks;
  hooks.message = [&](const std::string& l) { messages.push_back(l); };
  Uploader up(station, hooks, Pipeline::Limits{16, 8 << 20});
  try {
    up.run(items);
    ADD_FAILURE() << "the refusal was not reported";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code, kExitJobFailed);
    EXPECT_EQ(e.message, dir + "/f500: session to big");
  }
  // What went after the refused file is at most one window, and the
  // station answered all of it: none of it counts as sent.
  EXPECT_GE(station.commands.size(), 501u);
  EXPECT_LE(station.commands.size(), 501u + 16u);
  // The refused command brings no bytes, hence the minus 1; the 500 files before it account for
  // the lower bound of 50000.
  EXPECT_LE(up.acknowledged(), static_cast<long long>(station.commands.size() - 1) * 100);
  EXPECT_GE(up.acknowledged(), 500LL * 100);
  // Only the INFO line reaches the message hook; the ERR is a final reply and ends up in the
  // exception.
  EXPECT_EQ(messages, std::vector<std::string>{"INFO about to refuse"});
}

TEST_F(UploadTest, LocalErrorsNameTheFileAndTheReason) {
  FakeStation station;
  UploadItem gone;
  gone.kind = UploadItem::File;
  gone.path = dir + "/missing";
  gone.rel = "missing";
  gone.size = 10;
  UploadItem shrunk = file("short", "abc");
  shrunk.size = 10;  // the file lost bytes since it was listed
  struct Case {
    UploadItem item;
    std::string message;
  };
  const Case cases[] = {
      {gone, dir + "/missing: No such file or directory"},
      {shrunk, dir + "/short: the file became shorter while it was read"},
  };
  for (const Case& c : cases) {
    // The station is shared by both cases, but an Uploader keeps its stop flag and commands in
    // flight, so each case needs a new one.
    Uploader up(station, {});
    try {
      // A readable file goes first, so the message must name the second item and not simply the
      // first.
      up.run({file("before", "1"), c.item});
      ADD_FAILURE() << c.message;
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code, kExitLocal);
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST_F(UploadTest, SilenceEndsTheWaitAndCtrlCStops) {
  std::vector<UploadItem> items;
  for (int i = 0; i < 10; ++i) items.push_back(file(numbered(i), "x"));
  {
    FakeStation station;
    station.silent = true;
    // Ten files against a window of four force the uploader to wait for replies that never come.
    Uploader up(station, {}, Pipeline::Limits{4, 1 << 20}, 10);
    try {
      up.run(items);
      ADD_FAILURE() << "waited without end";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code, kExitLost);
    }
  }
  {
    FakeStation station;
    int presses = 0;
    Uploader::Hooks hooks;
    hooks.interrupts = [&] { return presses; };
    hooks.progress = [&](long long n) {
      if (n == 3) presses = 1;
    };
    // With a window of one, each file waits for the reply to the one before it, so the press after
    // the third acknowledged byte falls at a known point.
    Uploader up(station, hooks, Pipeline::Limits{1, 1 << 20}, 10);
    try {
      up.run(items);
      ADD_FAILURE() << "Ctrl-C did not stop the upload";
    } catch (const ClientError& e) {
      EXPECT_EQ(e.code, kExitInterrupted);
    }
    // Three files were acknowledged when the press came, and at most one more may already have
    // gone out.
    EXPECT_LE(station.commands.size(), 4u);
  }
}

// ------------------------------------------------------------ printable

TEST(Printable, StationTextsLoseControlsAndBrokenUTF8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text 1.5 MB", "plain text 1.5 MB"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x92\xBF", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x92\xBF"},
      {"\x1b]52;c;ZXZpbA==\x07", "?]52;c;ZXZpbA==?"},          // clipboard write
      {"\x1b[2J\x1b[H", "?[2J?[H"},                               // screen clear
      {"a\tb\rc\x7f", "a b?c?"},
      {"\xC2\x9B" "31m", "?31m"},                                  // C1 CSI as UTF-8
      {"\x9b" "31m", "?31m"},                                      // C1 CSI as one byte
      {"\xC0\xAF \xE0\x80\xAF \xED\xA0\x80", "?? ??? ???"},        // overlong, surrogate
      {"\xE2\x82", "??"},                                          // cut sequence
      {"\xF4\x90\x80\x80", "????"},                                // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace vdc
