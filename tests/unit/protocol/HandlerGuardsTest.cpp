// What a client can make the handler do to itself and to the daemon's
// files: the W word of an answer during a wait, the size of a recorded
// project list, the saved unknown command lines across daemon starts and
// the fields of the statistics files read back by the status pages.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "config/Config.h"
#include "protocol/BurnJob.h"
#include "protocol/Server.h"
#include "runtime/Exception.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"
#include "status/History.h"
#include "status/WriterStatus.h"
#include "TestSupport.h"

namespace vd {
namespace {

// mkdtemp fills in the X's in place, so the template must be a writable array. The returned
// pointer points into it, and the string result copies the path before the array goes away. On
// failure the result is empty.
std::string tempDir() {
  char tmpl[] = "/tmp/vd-guards-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

using vdtest::readFile;

// Entries whose names begin with a dot are skipped. The order is whatever readdir yields, so
// compare sizes, not sequences. A directory that cannot be opened looks like an empty one.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// A configuration whose logDir and projectsDir lie below `dir`.
void loadConfig(const std::string& dir) {
  ::mkdir((dir + "/log").c_str(), 0700);
  ::mkdir((dir + "/projects").c_str(), 0700);
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before config.load runs.
  std::ofstream(dir + "/config") << "logDir = " << dir << "/log\n"
                                 << "projectsDir = " << dir << "/projects\n"
                                 << "anonymousUse = off\n";
  ::setenv("VIDivovadConfig", (dir + "/config").c_str(), 1);
  // This changes the process-wide config. A test that points it at another directory has to load
  // the suite's own directory again before it ends.
  config.load("");
}

// One handler at one end of a socket pair.
struct Pair {
  int fds[2] = {-1, -1};
  std::unique_ptr<Server> server;

  // The handler gets fds[0] and the test plays the client on fds[1]. Both run on one thread, so a
  // command has to be written before readCommand is called for it.
  Pair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection c;
    c.fd = fds[0];
    server = std::make_unique<Server>(c, config);
  }
  ~Pair() {
    // The handler goes first and closes its own end, which is why only fds[1] is closed here.
    server.reset();
    ::close(fds[1]);
  }
  void send(const std::string& text) {
    // A failed assertion leaves only this function, not the calling test. The text must fit into
    // the socket buffer, because nobody reads while this thread writes.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  std::string received(int millis = 100) { return vdtest::readAvailable(fds[1], millis); }
};

// The directory and the configuration are made once for the suite, the handlers per test through
// Pair. The writer table is shared by the whole process, so TearDown has to return it to its idle
// state.
class HandlerGuards : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    loadConfig(*dir_);
  }
  void TearDown() override {
    for (int i = 0; i < kMaxWriters; ++i) {
      writerStatus(i).holderThread = 0;
      writerStatus(i).holder = nullptr;
      writerStatus(i).activity = kFree;
      // Called for its side effect: a line left pending would be taken by a later test that holds
      // this writer.
      writerStatus(i).takeForwardedCommand();
    }
  }
  static std::string* dir_;
};

std::string* HandlerGuards::dir_ = nullptr;

// ------------------------------------------------------------ the W word

TEST_F(HandlerGuards, WordWDuringAWait) {
  // This handler holds writer 2; writer 3 writes a parallel copy of its job.
  enum Outcome { kThrows, kCancels, kApplied, kForwarded };
  struct Case {
    const char* line;
    Outcome outcome;
    const char* message;  // kThrows
  } cases[] = {
      {"Wxyz", kThrows, "invalid integer <xyz>"},
      {"W3x setAcceptEmptyCD", kThrows, "invalid integer <3x>"},
      {"W99999999999 setAcceptEmptyCD", kThrows, "invalid integer <99999999999>"},
      {"W12345 setAcceptEmptyCD", kApplied, ""},   // out of range: the word is dropped
      {"W20 setAcceptEmptyCD", kApplied, ""},
      {"W-1 setAcceptEmptyCD", kApplied, ""},
      {"W2 setAcceptEmptyCD", kApplied, ""},       // the handler's own writer
      {"W12345 cancel", kCancels, ""},             // the rest decides
      {"W3 setAcceptEmptyCD", kForwarded, ""},
      {"W0003 setAcceptEmptyCD", kForwarded, ""},  // a number, however written
      {"W setAcceptEmptyCD", kCancels, ""},        // nothing after the W
      {"w3 setAcceptEmptyCD", kCancels, ""},       // exact case only
  };
  // Each line meets a new handler and a writer table set up afresh, so no case depends on the one
  // before it.
  for (const Case& c : cases) {
    Pair p;
    p.server->setLogin("tester", "KEY");
    // Holding a writer is expressed by the thread number, so filterCancel must run on this same
    // thread. Writer 3 is tied to the handler by the holder pointer instead.
    writerStatus(2).holderThread = Thread::currentNumber();
    writerStatus(3).holder = p.server.get();
    writerStatus(3).activity = kReserved;
    // Starts as true so that an applied setAcceptEmptyCD shows as a change to false; the checks
    // below use it as their witness.
    p.server->options().rejectEmptyCD = true;
    p.send(std::string(c.line) + "\n");
    std::string thrown;
    bool cancelled = false;
    try {
      cancelled = p.server->filterCancel(true);
    } catch (const Exception& e) {
      thrown = e.message();
    }
    // Taken once for every outcome, because taking empties it. A line forwarded by mistake is thus
    // seen in the other cases too.
    const std::string forwarded = writerStatus(3).takeForwardedCommand();
    switch (c.outcome) {
      case kThrows:
        EXPECT_EQ(thrown, c.message) << c.line;
        break;
      case kCancels:
        EXPECT_EQ(thrown, "") << c.line;
        EXPECT_TRUE(cancelled) << c.line;
        break;
      case kApplied:
        EXPECT_EQ(thrown, "") << c.line;
        EXPECT_FALSE(cancelled) << c.line;
        EXPECT_FALSE(p.server->options().rejectEmptyCD) << c.line;
        break;
      case kForwarded:
        EXPECT_EQ(thrown, "") << c.line;
        EXPECT_FALSE(cancelled) << c.line;
        // The whole line is passed on as the client wrote it: W0003 selects writer 3 but is not
        // rewritten to W3.
        EXPECT_EQ(forwarded, c.line);
        EXPECT_TRUE(p.server->options().rejectEmptyCD) << c.line << ": not applied here";
        break;
    }
    if (c.outcome != kForwarded) {
      EXPECT_EQ(forwarded, "") << c.line;
    }
    if (c.outcome != kApplied) {
      EXPECT_TRUE(p.server->options().rejectEmptyCD) << c.line;
    }
    EXPECT_EQ(p.received(20), "") << c.line << ": answers get no reply of their own";
    // Has to run inside the loop: writer 3 still points to this case's handler, which is destroyed
    // when the iteration ends.
    TearDown();
  }
}

// ------------------------------------------------------------ project lists

TEST_F(HandlerGuards, ProjectListsHaveALimit) {
  struct Case {
    std::string name;
    std::string line;  // recorded again and again
  } cases[] = {
      {"short", "add a"},                          // the count of lines ends it
      {"long", "add " + std::string(1000, 'x')},   // the size ends it
  };
  for (const Case& c : cases) {
    Pair p;
    p.server->setLogin("tester", "KEY");
    p.send("saveProject " + c.name + "\n");
    p.server->readCommand();
    ASSERT_EQ(p.received(), "OK \n");
    const std::string path = *dir_ + "/projects/tester/" + c.name;
    const long long lineBytes = static_cast<long long>(c.line.size()) + 1;
    int accepted = 0;
    std::string refusal;
    // In batches, so that neither side's socket buffer fills.
    const int batchLines = static_cast<int>(std::min(100LL, 60000 / lineBytes));
    // A batch has 100 short lines, or 60000 / 1005 = 59 long ones. The bound of 300 batches ends
    // the loop even if no refusal comes; the check of the refusal text then fails.
    for (int batch = 0; refusal.empty() && batch < 300; ++batch) {
      std::string lines;
      for (int i = 0; i < batchLines; ++i) lines += c.line + "\n";
      p.send(lines);
      // One call per line; the whole batch is already in the socket, so no call has to wait for
      // input.
      for (int i = 0; i < batchLines; ++i) p.server->readCommand();
      const std::string replies = p.received(50);
      std::istringstream in(replies);
      for (std::string r; std::getline(in, r);) {
        // getline removes the newline but not the blank that follows OK when the reply has no
        // text.
        if (r == "OK ") {
          // The batch in which the limit falls still has lines after it. They show that a full
          // list stays full instead of taking a later line.
          ASSERT_TRUE(refusal.empty()) << c.name << ": a line accepted after the refusal";
          ++accepted;
        } else if (refusal.empty()) {
          refusal = r;
        } else {
          ASSERT_EQ(r, refusal) << c.name << ": every further line is refused alike";
        }
      }
    }
    EXPECT_EQ(refusal, std::string("ERR ") + kProjectListFull) << c.name;
    EXPECT_LE(accepted, kProjectListMaxEntries) << c.name;
    const long long size = static_cast<long long>(readFile(path).size());
    // A refused line must leave nothing behind, not even a part of itself, or the file would be
    // longer than the accepted lines.
    EXPECT_EQ(size, accepted * lineBytes) << c.name << ": exactly the accepted lines";
    EXPECT_LE(size, kProjectListMaxBytes) << c.name;
    // Full by one limit or the other: one more line would break it.
    EXPECT_TRUE(accepted == kProjectListMaxEntries || size + lineBytes > kProjectListMaxBytes)
        << c.name;

    // A new recording starts empty again.
    p.send("saveProject " + c.name + "2\n" + c.line + "\n");
    // The first call starts the new list although the previous one was full, the second records a
    // line in it.
    p.server->readCommand();
    p.server->readCommand();
    EXPECT_EQ(p.received(), "OK \nOK \n") << c.name;
    EXPECT_EQ(readFile(path + "2"), c.line + "\n") << c.name;
  }
}

// ------------------------------------------------------------ saved lines

TEST_F(HandlerGuards, SavedLinesFormOneRingAcrossStarts) {
  // An earlier daemon (pid 7) filled the ring and stopped after index 41;
  // one still earlier (pid 5) left a file at index 10.
  const std::string base = tempDir();
  const std::string lineStr = base + "/log/lineStr";
  ::mkdir((base + "/log").c_str(), 0700);
  ::mkdir(lineStr.c_str(), 0700);
  const time_t now = ::time(nullptr);
  // The times are set after the temporary stream has closed, since writing would set them to the
  // present again.
  auto make = [&](const std::string& name, time_t mtime) {
    std::ofstream(lineStr + "/" + name) << "old";
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (lineStr + "/" + name).c_str(), t, 0), 0);
  };
  // Indexes 0 to 41 get times from now - 100 to now - 59, indexes 42 to 999 from now - 1958 to now
  // - 1001. So 41 is the newest file and 42 the oldest of pid 7, as in a ring that has wrapped.
  for (int k = 0; k < 1000; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "pid0007.%03d", k);
    make(name, k <= 41 ? now - 100 + k : now - 2000 + k);
  }
  // Shares index 10 with pid0007.010, so that index starts with two files.
  make("pid0005.010", now - 5000);
  make("notes.txt", now - 5000);  // no saved line: left alone

  loadConfig(base);
  Pair p;
  p.server->setLogin("tester", "KEY");
  p.send("frob\nfrob2\n");
  p.server->readCommand();
  p.server->readCommand();
  EXPECT_EQ(p.received(), "ERR unknown command\nERR unknown command\n");

  char mine[2][32];
  // The new files carry this process's pid but go on counting after the newest index found, 41,
  // hence 42 and 43.
  for (int i = 0; i < 2; ++i)
    std::snprintf(mine[i], sizeof mine[i], "pid%04d.%03d", static_cast<int>(::getpid()), 42 + i);
  // Only the beginning is compared, because the saved file is longer than the command line.
  EXPECT_EQ(readFile(lineStr + "/" + mine[0]).substr(0, 5), "frob\n");
  EXPECT_EQ(readFile(lineStr + "/" + mine[1]).substr(0, 6), "frob2\n");
  EXPECT_FALSE(fileExists(lineStr + "/pid0007.042")) << "the oldest file is replaced";
  EXPECT_FALSE(fileExists(lineStr + "/pid0007.043"));
  EXPECT_FALSE(fileExists(lineStr + "/pid0005.010")) << "an older file of the same index";
  EXPECT_TRUE(fileExists(lineStr + "/pid0007.041"));
  EXPECT_TRUE(fileExists(lineStr + "/pid0007.044"));
  EXPECT_TRUE(fileExists(lineStr + "/notes.txt"));
  // There were 1000 + 1 + 1 = 1002 files. Two new ones replace two old ones, and the second file
  // of index 10 goes, which leaves 1001.
  EXPECT_EQ(entriesOf(lineStr).size(), 1001u) << "the ring and the other file";
  loadConfig(*dir_);
}

// ------------------------------------------------------------ statistics

TEST(StatisticsFields, ClientTextsCannotForgeHistoryRows) {
  // Shaped like the rest of a sessions row after its date and time: a user, two times, a byte
  // count, letters and a result. Were it believed, it would add 1048576000 MB instead of the 5
  // recorded.
  const std::string forged =
      "x 00:00:00 00:00:00 1099511627776000 S OK forged by client";
  struct Case {
    std::string user, result;
    std::array<std::string, 4> project;
    std::string userField;  // word 3 as written
  } cases[] = {
      {"alice", "OK", {"a", "b", "c", "d"}, "alice"},
      {forged, "OK", {"a", "b", "c", "d"},
       "x_00:00:00_00:00:00_1099511627776000_S_OK_forged_by_client"},
      {"bob\n20040307 09:05:01 " + forged, "OK", {"a", "b", "c", "d"},
       "bob_20040307_09:05:01_x_00:00:00_00:00:00_1099511627776000_S_OK_forged_by_client"},
      {"tab\there\r", "write\nfailed", {"from me", "to\nyou", "", "x\ty"}, "tab_here_"},
      {"", "OK", {"a", "b", "c", "d"}, "-"},
  };
  const std::string dir = tempDir();
  for (const Case& c : cases) {
    SessionRecord r;
    // Two words, date and time, which puts the user at index 2.
    r.now = "20040307 09:05:01";
    r.user = c.user;
    r.bytes = 5LL * 1024 * 1024;  // 5 MB
    r.letters = "S";
    r.result = c.result;
    r.withProject = true;
    r.project = c.project;
    const std::string line = sessionsLine(r);
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.userField << ": one line";
    const std::vector<std::string> words = splitWords(line.substr(0, line.size() - 1));
    // The count must hold even with an empty project text and a result of two words. Each text has
    // to fill exactly one word, or the fields after it would shift.
    ASSERT_EQ(words.size(), 12u) << line;
    EXPECT_EQ(words[2], c.userField);
    EXPECT_EQ(words[5], std::to_string(r.bytes));

    const std::string path = dir + "/sessions";
    std::ofstream(path, std::ios::binary) << line;
    History h;
    h.load(path, true, true);
    EXPECT_EQ(h.count(), 1) << line;
    // The row with the failed result is still counted as a row, but adds neither a session nor
    // megabytes. For OK rows 5242880 bytes give 5.
    EXPECT_EQ(h.sessionsFromFile(), c.result == "OK" ? 1 : 0) << line;
    EXPECT_EQ(h.megabytesFromFile(), c.result == "OK" ? 5 : 0) << line;
    EXPECT_EQ(h.table(10, true).find("forged by client"), std::string::npos) << line;

    const std::string connects = connectsLine(0, c.user, 61, 42u);
    EXPECT_EQ(connects.find('\n'), connects.size() - 1) << connects;
    const std::vector<std::string> cw = splitWords(connects.substr(0, connects.size() - 1));
    ASSERT_EQ(cw.size(), 5u) << connects;
    EXPECT_EQ(cw[2], c.userField);
    EXPECT_EQ(cw[4], "42");

    MediumRecord m;
    // The record keeps its defaults, so this also shows that unset fields still take up a word
    // each.
    const std::string info = cdinfosLine(m, c.result);
    EXPECT_EQ(info.find('\n'), info.size() - 1) << info;
    EXPECT_EQ(splitWords(info.substr(0, info.size() - 1)).size(), 10u) << info;
  }
}

}  // namespace
}  // namespace vd
