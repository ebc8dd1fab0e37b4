// The protocol handler on one end of a socket pair: final replies and
// their count, the waits' filterCancel and isCommandCancelled, the writer
// prefix of numbered messages, and the command loop's refusals.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TestSupport.h"
#include "config/Config.h"
#include "protocol/Accounts.h"
#include "protocol/Server.h"
#include "protocol/Services.h"
#include "runtime/Exception.h"
#include "runtime/Log.h"
#include "runtime/Thread.h"
#include "status/WriterStatus.h"

namespace vd {
namespace {

// mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not a
// pointer to a literal. The path is copied into the returned string before the array goes out of
// scope; a failed call gives an empty string.
std::string tempDir() {
  char tmpl[] = "/tmp/vd-server-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "";
}

// One configuration for the whole suite, in a directory of its own.
class ServerLoop : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the log directory, the accounts file and the
  // process-wide config are shared by the tests. Files that one test leaves behind are still there
  // for the next, which is why some tests compare counts before and after.
  static void SetUpTestSuite() {
    dir_ = new std::string(tempDir());
    const std::string& d = *dir_;
    ::mkdir((d + "/log").c_str(), 0700);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file. It is therefore complete when config.load runs below.
    std::ofstream(d + "/config") << "logDir = " << d << "/log\n"
                                 << "anonymousUse = off\n"
                                 << "maxOpenConnections = 5\n";
    std::ofstream(d + "/greeting") << "Hello.\n";
    ::setenv("VIDivovadConfig", (d + "/config").c_str(), 1);
    config.load("");
    // The accounts file does not exist yet. VersionFourArgumentsAreDecodedBeforeUse writes it
    // later and expects its entry to be found through this same object.
    services::setAccounts(std::make_shared<Accounts>(d + "/accounts"));
  }

  // Builds a fresh socket pair with the handler on fds_[0] and the test, as the client, on
  // fds_[1]. Tests that destroy server_ themselves call this again so that TearDown finds a
  // handler and an open client end.
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    Connection c;
    c.fd = fds_[0];
    server_ = std::make_unique<Server>(c, config);
  }
  void TearDown() override {
    server_.reset();  // closes fds_[0]
    ::close(fds_[1]);
    // The writer table outlives the handler, so whatever a test put into it is wiped here.
    // Otherwise a later test could find a writer that seems held by this thread, a holder pointer
    // to a destroyed Server, or an old forwarded line.
    for (int i = 0; i < kMaxWriters; ++i) {
      writerStatus(i).holderThread = 0;
      writerStatus(i).holder = nullptr;
      writerStatus(i).activity = kFree;
      writerStatus(i).takeForwardedCommand();
    }
  }

  // The text goes out unchanged, so the caller supplies the line feeds and may put several
  // commands into one write. A failed ASSERT here leaves only this helper; the calling test goes
  // on.
  void clientSends(const std::string& text) {
    ASSERT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Everything the server sent so far (waits briefly for it).
  std::string received(int millis = 100) { return vdtest::readAvailable(fds_[1], millis); }
  // Sets the user directly on the handler, without a login command and without an entry in the
  // accounts file. The suite's configuration turns anonymous use off, so most commands are refused
  // without this.
  void login() {
    server_->setLogin("tester", "KEY");
  }

  static std::string* dir_;
  int fds_[2] = {-1, -1};
  std::unique_ptr<Server> server_;
};

std::string* ServerLoop::dir_ = nullptr;

TEST_F(ServerLoop, OneFinalReplyPerCommand) {
  login();
  clientSends("noop\n");
  server_->readCommand();
  EXPECT_EQ(received(), "OK \n");
  server_->sendOK("late");  // nothing open any more
  server_->sendERR("later");
  // Silence can only be shown by waiting for it, so checks for no output use a shorter time than
  // the default 100 ms.
  EXPECT_EQ(received(50), "");
}

// The rows run in order on one handler, and a login is not undone between them. Rows with loggedIn
// false therefore have to stay ahead of those with true.
TEST_F(ServerLoop, RefusalsOfTheLoop) {
  struct Case {
    const char* line;
    bool loggedIn;
    const char* reply;
  } cases[] = {
      {"listSessions\n", false, "ERR Anonymous use is not permitted.\n"},
      {"\n", false, "ERR Anonymous use is not permitted.\n"},
      {"setProtocol 5\n", false, "OK \n"},
      {"\n", true, "ERR empty command\n"},
      {"frobnicate\n", true, "ERR unknown command\n"},
      {"login onlyone\n", true, "ERR error in command\n"},
      {"setProtocol x\n", true, "ERR invalid\n"},
      {"changePassword a b\n", true, "ERR error in command\n"},
  };
  for (const Case& c : cases) {
    if (c.loggedIn) login();
    clientSends(c.line);
    server_->readCommand();
    EXPECT_EQ(received(), c.reply) << c.line;
    // A refusal answers the command but leaves the connection open, unlike the control character
    // in the next test.
    EXPECT_FALSE(server_->quit()) << c.line;
  }
}

// The tab counts as a control character. The client still gets the error reply, and quit() then
// tells that the handler is to end.
TEST_F(ServerLoop, ControlCharacterEndsTheConnection) {
  login();
  clientSends("noop\tx\n");
  server_->readCommand();
  EXPECT_EQ(received(), "ERR command contains control-characters\n");
  EXPECT_TRUE(server_->quit());
}

TEST_F(ServerLoop, CancelOutsideAWaitGetsNoReply) {
  login();
  // Both lines arrive in one write, and each readCommand takes one of them. The single OK belongs
  // to noop.
  clientSends("cancel\nnoop\n");
  server_->readCommand();
  server_->readCommand();
  EXPECT_EQ(received(), "OK \n");
}

TEST_F(ServerLoop, VersionFourArgumentsAreDecodedBeforeUse) {
  // The ID "my name" arrives decoded: the accounts file is asked for it.
  std::ofstream(*dir_ + "/accounts") << "my name:" << Accounts::hashPassword("pw") << ":\n";
  // The protocol version has to be set first because it decides how the arguments are decoded:
  // with version 4, my%20name becomes "my name", the ID written to the accounts file above.
  clientSends("setProtocol 4\nlogin my%20name pw\nlogin my%20name bad\n");
  server_->readCommand();
  server_->readCommand();
  server_->readCommand();
  EXPECT_EQ(received(), "OK \nOK LOGIN completed\nERR Invalid password.\n");
  EXPECT_TRUE(server_->loggedIn());
  EXPECT_EQ(server_->userName(), "my name");  // a failed login keeps the earlier one
}

// For a version 2 client the completed reply does not mean that a user is known: the ID and
// password match no account, the answer is OK all the same, and loggedIn() stays false.
TEST_F(ServerLoop, OldClientsStayAnonymousAtLogin) {
  clientSends("setProtocol 2\nlogin nobody whatever\n");
  server_->readCommand();
  server_->readCommand();
  EXPECT_EQ(received(), "OK \nOK LOGIN completed\n");
  EXPECT_FALSE(server_->loggedIn());
}

TEST_F(ServerLoop, FilterCancelAppliesAcceptedAnswers) {
  login();
  clientSends("setAcceptKey 0123456789012345678901234567890123456789\nnoop\n");
  // False means that the wait goes on, true that it ends. With the argument true the call takes
  // one line from the client, so a test needs one call for each line it sent.
  EXPECT_FALSE(server_->filterCancel(true));
  // The key sent has 40 characters and only the first 32 are kept.
  EXPECT_EQ(server_->options().acceptKey, "01234567890123456789012345678901");
  server_->readCommand();  // the answer was consumed: next line is noop
  EXPECT_EQ(received(), "OK \n");

  clientSends("setAcceptKey2\n");
  EXPECT_FALSE(server_->filterCancel(true));
  EXPECT_EQ(server_->options().acceptKey, "default");

  // Set to true first, so that the false seen afterwards can only come from the answer.
  server_->options().rejectEmptyCD = true;
  clientSends("setAcceptEmptyCD\n");
  EXPECT_FALSE(server_->filterCancel(true));
  EXPECT_FALSE(server_->options().rejectEmptyCD);
  EXPECT_EQ(received(50), "") << "accepted answers get no reply";
}

TEST_F(ServerLoop, FilterCancelWithoutLineOrOtherCommand) {
  login();
  // With the argument false and no forwarded command there is nothing to look at, and the wait
  // simply goes on.
  EXPECT_FALSE(server_->filterCancel(false));
  clientSends("cancel\n");
  EXPECT_TRUE(server_->filterCancel(true));
  // The line is kept and executed next: cancel owes no reply.
  clientSends("noop\n");
  // The first call takes the kept cancel line and sends nothing, the second answers noop.
  server_->readCommand();
  server_->readCommand();
  EXPECT_EQ(received(), "OK \n");
}

TEST_F(ServerLoop, FilterCancelEndsAtEndOfInput) {
  ::shutdown(fds_[1], SHUT_WR);
  // Shutting down the client's sending side gives the handler end of input. That has to end the
  // wait, since no answer can come any more.
  EXPECT_TRUE(server_->filterCancel(true));
}

TEST_F(ServerLoop, FilterCancelForwardsWLinesToOtherWriters) {
  // A writer counts as held by this handler through the number of the current thread, while the
  // parallel copies below are recognised by their holder pointer.
  writerStatus(2).holderThread = Thread::currentNumber();  // this handler holds writer 2
  // Writer 3 runs a parallel copy of this handler's job, writer 5 belongs
  // to somebody else.
  writerStatus(3).holder = server_.get();
  writerStatus(3).activity = kReserved;
  // No Server lives at this address. The pointer only has to differ from server_.get() and must
  // never be dereferenced.
  Server* other = reinterpret_cast<Server*>(&fds_);
  writerStatus(5).holder = other;
  writerStatus(5).activity = kReserved;
  clientSends("W5 cancel\nW3 setAcceptEmptyCD\nW2 setAcceptWithoutUserID\n");
  // The three calls take the three lines in the order sent: W5 is dropped, W3 is passed on, W2 is
  // applied here.
  EXPECT_FALSE(server_->filterCancel(true));  // dropped: not ours
  EXPECT_FALSE(writerStatus(5).hasForwardedCommand());
  EXPECT_FALSE(server_->filterCancel(true));
  // The line is stored for the other writer with its W word still in front.
  EXPECT_EQ(writerStatus(3).takeForwardedCommand(), "W3 setAcceptEmptyCD");
  server_->options().rejectWithoutUserID = true;
  EXPECT_FALSE(server_->filterCancel(true));  // own writer: the W word is dropped
  EXPECT_FALSE(server_->options().rejectWithoutUserID);
}

TEST_F(ServerLoop, FilterCancelTakesForwardedCommandOfHeldWriter) {
  writerStatus(4).holderThread = Thread::currentNumber();
  writerStatus(4).setMediumType("DVD+RW");
  writerStatus(4).setForwardedCommand("W4 setAcceptMedium");
  // No client input is involved: even with the argument false, the command stored in the status of
  // a held writer is looked at and removed.
  EXPECT_FALSE(server_->filterCancel(false));
  // The answer carries no medium itself; the type comes from the status of writer 4, set above.
  EXPECT_EQ(server_->options().medium, "DVD+RW");
  EXPECT_FALSE(writerStatus(4).hasForwardedCommand());
  writerStatus(4).setForwardedCommand("burnSession");
  EXPECT_TRUE(server_->filterCancel(false));  // any other forwarded line cancels
  clientSends("noop\n");
  login();
  // Had burnSession been kept the way a client's cancel line is, this call would have met it
  // before noop.
  server_->readCommand();  // and is not executed here
  EXPECT_EQ(received(), "OK \n");
}

// Every answer a wait takes, in any spelling, and the lines that end it.
TEST_F(ServerLoop, FilterCancelAnswerTable) {
  // Each row starts with both reject options true, burnOffline false and the key and medium set to
  // "old", so the expected columns show exactly what the line changed.
  struct Case {
    const char* line;
    bool cancels;
    const char* logged;     // the log line of an accepted answer
    // After an accepted or dropped line this is the reply to the noop sent behind it; after a line
    // that ends the wait it is the reply to that line itself, which was kept. It is empty for
    // SetBurnOffline because the handler has gone silent.
    const char* nextReply;  // the reply to the next command read
    bool rejectEmptyCD, rejectWithoutUserID, burnOffline;
    const char* acceptKey;
    const char* medium;
  } cases[] = {
      {"setacceptemptycd", false, "setAcceptEmptyCD", "OK \n", false, true, false, "old", "old"},
      {"  setAcceptEmptyCD  ", false, "setAcceptEmptyCD", "OK \n", false, true, false, "old", "old"},
      {"SETACCEPTKEY abc", false, "setAcceptKey2 <abc>", "OK \n", true, true, false, "abc", "old"},
      {"setAcceptKey2\t\tk2 more", false, "setAcceptKey2 <k2>", "OK \n", true, true, false, "k2", "old"},
      {"setAcceptKey", false, "setAcceptKey2 <default>", "OK \n", true, true, false, "default", "old"},
      // without a held writer there is no medium to take
      {"setAcceptMedium", false, "setAcceptMedium", "OK \n", true, true, false, "old", "old"},
      {"setAcceptWithoutUserID", false, "setAcceptWithoutUserID", "OK \n", true, false, false, "old", "old"},
      {"SetBurnOffline", false, "setBurnOffline", "", true, true, true, "old", "old"},
      // a W number that names no writer only loses its word
      {"W99 setAcceptEmptyCD", false, "setAcceptEmptyCD", "OK \n", false, true, false, "old", "old"},
      {"W-1 setAcceptWithoutUserID", false, "setAcceptWithoutUserID", "OK \n", true, false, false, "old", "old"},
      // anything else ends the wait and is the next command
      {"W setAcceptEmptyCD", true, nullptr, "ERR unknown command\n", true, true, false, "old", "old"},
      {"setAcceptEmptyCDs", true, nullptr, "ERR unknown command\n", true, true, false, "old", "old"},
      {"", true, nullptr, "ERR empty command\n", true, true, false, "old", "old"},
      // a writer of somebody else's job: the line is dropped
      {"W12 setAcceptEmptyCD", false, "W12 is not ours, line dropped", "OK \n", true, true, false, "old", "old"},
  };
  // The log is sent to a temporary file, so that each row can check which line filterCancel wrote.
  FILE* sink = tmpfile();
  ASSERT_NE(sink, nullptr);
  log.setLevel(3);
  log.startToStream(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Called by hand and paired with the TearDown at the end of the loop body, because an option
    // changed by one row, burnOffline above all, must not reach the next.
    SetUp();  // a fresh handler for each line
    login();
    server_->options().rejectEmptyCD = true;
    server_->options().rejectWithoutUserID = true;
    server_->options().acceptKey = "old";
    server_->options().medium = "old";
    // Truncating empties the file but does not move the stream's position, so the rewind has to
    // follow. Without it the next row's log text would start behind a gap of zero bytes.
    ASSERT_EQ(0, ftruncate(fileno(sink), 0));
    rewind(sink);
    clientSends(std::string(c.line) + "\nnoop\n");
    EXPECT_EQ(c.cancels, server_->filterCancel(true));
    EXPECT_EQ(c.rejectEmptyCD, server_->options().rejectEmptyCD);
    EXPECT_EQ(c.rejectWithoutUserID, server_->options().rejectWithoutUserID);
    EXPECT_EQ(c.burnOffline, server_->options().burnOffline);
    EXPECT_EQ(c.acceptKey, server_->options().acceptKey);
    EXPECT_EQ(c.medium, server_->options().medium);
    // A stream that was written to must be repositioned before it is read.
    rewind(sink);
    std::string logged;
    char buf[1024];
    while (fgets(buf, sizeof buf, sink))
      if (strstr(buf, "Server::filterCancel: ")) logged += strstr(buf, "Server::filterCancel: ");
    // The whole collected text is compared, so a row without a log text also fails if filterCancel
    // logged anything.
    EXPECT_EQ(c.logged ? std::string("Server::filterCancel: ") + c.logged + "\n" : "", logged);
    server_->readCommand();
    EXPECT_EQ(c.nextReply, received());
    TearDown();
  }
  // The log has to let go of the stream before fclose, or later messages would be written to a
  // closed file.
  log.startToStream(nullptr);
  fclose(sink);
  // The last row tore its handler down; the fixture's own TearDown, which still follows, needs a
  // new one.
  SetUp();
}

// A word that starts with W but goes on with something other than a number raises an exception. A
// bare W, as in the table above, only ends the wait.
TEST_F(ServerLoop, FilterCancelWordAfterWMustBeANumber) {
  login();
  clientSends("Wx setAcceptEmptyCD\n");
  EXPECT_THROW(server_->filterCancel(true), Exception);
}

// A held writer takes the disc again after each answer but setBurnOffline.
TEST_F(ServerLoop, FilterCancelAnswersLetTheHeldWriterLoadAgain) {
  class LoadingServer : public Server {
   public:
    using Server::Server;
    // Records the index in place of the real loading, so the test can see whether filterCancel
    // asked for it and for which writer.
    void loadWriter(int index) override { loaded.push_back(index); }
    std::vector<int> loaded;
  };
  struct Case {
    const char* forwarded;
    bool loads;
  } cases[] = {
      {"W4 setAcceptEmptyCD", true},   {"W4 setAcceptKey k", true},
      {"W4 setAcceptKey2 k", true},    {"W4 setAcceptMedium", true},
      {"W4 setAcceptWithoutUserID", true}, {"W4 setBurnOffline", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded);
    Connection conn;
    // A Server closes its descriptor when it ends, and server_ already owns fds_[0]. The duplicate
    // gives this handler one of its own to close.
    conn.fd = ::dup(fds_[0]);
    LoadingServer server(conn, config);
    writerStatus(4).holderThread = Thread::currentNumber();
    writerStatus(4).setForwardedCommand(c.forwarded);
    EXPECT_FALSE(server.filterCancel(false));
    // The comparison wants exactly one load of writer 4, or none at all; a second load for the
    // same answer would fail too.
    EXPECT_EQ(c.loads ? std::vector<int>{4} : std::vector<int>{}, server.loaded);
    writerStatus(4).holderThread = 0;
  }
}

TEST_F(ServerLoop, FilterCancelSetBurnOfflineSilencesTheHandler) {
  login();
  clientSends("setBurnOffline\n");
  EXPECT_FALSE(server_->filterCancel(true));
  EXPECT_TRUE(server_->offline());
  EXPECT_TRUE(server_->options().burnOffline);
  server_->sendMessage("INFO", "nobody hears this");
  EXPECT_EQ(received(50), "");
}

// Unlike filterCancel, this check uses up the line when it is a cancel and keeps it otherwise.
// Both cancel lines are gone by the time noop is tested, and a single readCommand then answers
// noop.
TEST_F(ServerLoop, IsCommandCancelled) {
  login();
  EXPECT_FALSE(server_->isCommandCancelled());  // nothing there
  clientSends("CANCEL\n");
  EXPECT_TRUE(server_->isCommandCancelled());
  clientSends("cancelled now\n");
  EXPECT_TRUE(server_->isCommandCancelled());  // first six characters
  clientSends("noop\n");
  EXPECT_FALSE(server_->isCommandCancelled());
  server_->readCommand();  // the line is executed afterwards
  EXPECT_EQ(received(), "OK \n");
}

TEST_F(ServerLoop, NumberedMessagesAndTheWriterPrefix) {
  server_->sendNumbered(710, "a b");
  EXPECT_EQ(received(), "710 a b\n");
  // The W prefix needs three things together: protocol version 5, a send that names its writer,
  // and a writer that is not free. The steps below take them away one at a time.
  server_->options().protocolVersion = 5;
  server_->sendNumbered(711, "no writer held");
  EXPECT_EQ(received(), "711 no writer held\n");
  writerStatus(6).holderThread = Thread::currentNumber();
  writerStatus(6).activity = kReserved;
  server_->sendNumberedFrom(6, 901, "medium");
  EXPECT_EQ(received(), "901 W6 medium\n");
  // the share names its writer; the thread alone names none
  server_->sendNumbered(904, "no writer named");
  EXPECT_EQ(received(), "904 no writer named\n");
  writerStatus(6).activity = kFree;
  server_->sendNumberedFrom(6, 902, "idle writer");
  EXPECT_EQ(received(), "902 idle writer\n");
  server_->options().protocolVersion = 4;
  writerStatus(6).activity = kWriting;
  server_->sendNumberedFrom(6, 903, "old client");
  EXPECT_EQ(received(), "903 old client\n");
}

// Tool lines stay hidden until they are switched on, and setShowCdrecord does so for CDRECORD
// only. The HINT text also shows that a message is cut at its first line feed.
TEST_F(ServerLoop, NamedMessagesFilterToolLines) {
  server_->sendMessage("CDRECORD", "hidden");
  server_->sendMessage("MKISOFS", "hidden");
  server_->sendMessage("HINT", "percentDone 5\nsecond line");
  EXPECT_EQ(received(), "HINT percentDone 5\n");
  server_->setShowCdrecord(true);
  server_->sendMessage("CDRECORD", "shown");
  server_->sendMessage("MKISOFS", "still hidden");
  EXPECT_EQ(received(), "CDRECORD shown\n");
}

TEST_F(ServerLoop, MessagesFromAnotherThreadAreDropped) {
  std::thread other([&] {
    server_->sendMessage("INFO", "from a worker");
    server_->sendNumbered(199, "from a worker");
  });
  // Joining first makes sure that both sends are over, so the silence checked next is not merely a
  // worker that has not run yet.
  other.join();
  EXPECT_EQ(received(50), "");
}

TEST_F(ServerLoop, UnknownCommandSavesTheLineWithoutOlderLines) {
  login();
  // A longer line first: its tail must not reach the saved file.
  clientSends("user someone with a long tail of words\nfrob\n");
  server_->readCommand();
  // Discards the reply to the longer line, so that the next check sees only the answer to frob.
  received();
  server_->readCommand();
  EXPECT_EQ(received(), "ERR unknown command\n");
  const std::string dir = *dir_ + "/log/lineStr";
  std::string newest;
  // The numbers are tried upwards from 000 and each file found replaces the one before, so the
  // loop stops at the first gap with the latest content in newest.
  for (int i = 0; i < 1000; ++i) {  // the newest file is the last one
    char name[64];
    std::snprintf(name, sizeof name, "/pid%04d.%03d", static_cast<int>(::getpid()), i);
    std::ifstream in(dir + name, std::ios::binary);
    if (!in) break;
    newest.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The file has a fixed size of 1024 bytes: the 5 of "frob" with its line feed and 1019 zero
  // bytes. This must be an ASSERT, as substr(5) below throws on a string shorter than 5.
  ASSERT_EQ(newest.size(), 1024u) << "no lineStr file in " << dir;
  EXPECT_EQ(newest.substr(0, 5), "frob\n");
  EXPECT_EQ(newest.find("tail"), std::string::npos);
  EXPECT_EQ(newest.substr(5), std::string(1019, '\0'));
}

TEST_F(ServerLoop, GarbageLeavesAtMostAThousandLineStrFiles) {
  login();
  // The names have three digits, 000 to 999, so 1005 unknown commands are more than there are
  // numbers, even if no earlier test had saved a line.
  for (int i = 0; i < 1005; ++i) {
    clientSends("frob" + std::to_string(i) + "\n");
    server_->readCommand();
    ASSERT_EQ(received(), "ERR unknown command\n");
  }
  int files = 0;
  DIR* d = ::opendir((*dir_ + "/log/lineStr").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++files;
  ::closedir(d);
  // Files saved by earlier tests lie in the same directory and count towards the thousand.
  EXPECT_EQ(files, 1000);
}

TEST_F(ServerLoop, RunLogPathCountsRuns) {
  login();
  // The two calls run in the order written, since each initialiser is complete before the next
  // begins; b therefore gets the higher number.
  const std::string a = server_->runLogPath(), b = server_->runLogPath();
  const std::string prefix = *dir_ + "/log/tester/";
  ASSERT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
  // The file name is 14 characters followed by the four of the counter, such as ".001".
  EXPECT_EQ(a.size(), prefix.size() + 14 + 4);
  EXPECT_EQ(a.substr(a.size() - 4), ".001");
  EXPECT_EQ(b.substr(b.size() - 4), ".002");
  // The user name becomes a directory of the path, so a name with ../ in it must not lead out of
  // the log directory.
  server_->setLogin("../evil", "K");
  const std::string c = server_->runLogPath();
  EXPECT_EQ(c.find("/../"), std::string::npos) << c;
}

TEST_F(ServerLoop, HandlerCountAndPendingReload) {
  const int before = Server::handlerCount();
  EXPECT_GE(before, 1);
  int reloads = 0;
  // The handler refers to the local reloads, so it has to be removed again before this test
  // returns.
  services::setReloadHandler([&] { ++reloads; });
  // While a handler exists the request is only noted; the end of the last handler carries it out,
  // inside reset() below.
  Server::requestReload();
  EXPECT_EQ(reloads, 0);
  EXPECT_TRUE(Server::reloadPending());
  server_.reset();  // the last handler ends: the reload runs now
  EXPECT_EQ(reloads, 1);
  EXPECT_FALSE(Server::reloadPending());
  services::setReloadHandler(nullptr);
  SetUp();  // TearDown expects a handler
}

TEST_F(ServerLoop, EndedHandlerLeavesItsConnectsRecord) {
  // The end-of-handler work is installed while the program starts; it must
  // still be there whatever order the start-up ran in.
  const std::string connects = *dir_ + "/log/connects";
  // A file that does not exist yet counts as 0 lines, because getline fails at once on a stream
  // that is not open.
  auto lines = [&] {
    std::ifstream in(connects);
    int n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  const int before = lines();
  server_.reset();
  // Handlers of earlier tests wrote to the same file, so only the difference has a meaning.
  EXPECT_EQ(lines(), before + 1);
  SetUp();  // TearDown expects a handler
}

// Lines sent inside a ReplyBatch stay with the handler until the reply's
// end or a point where the handler waits or sends raw data; then they
// leave with exactly the bytes single writes would have sent.
TEST_F(ServerLoop, ReplyBatchHoldsLinesUntilItsFlushPoint) {
  login();
  struct Case {
    const char* name;
    std::function<void(Server&)> flushPoint;
    std::string expected;  // after "HINT one\nINFO two\n"
  } cases[] = {
      {"final reply", [this](Server& s) { clientSends("noop\n"); s.readCommand(); }, "OK \n"},
      {"raw data", [](Server& s) { EXPECT_TRUE(s.sendRaw("\x01raw", 4)); }, "\x01raw"},
      {"raw data above the batch size",
       [](Server& s) { EXPECT_TRUE(s.sendRaw(std::string(Server::kBatchBytes, 'r').data(), Server::kBatchBytes)); },
       std::string(Server::kBatchBytes, 'r')},
      {"wait for the client", [](Server& s) { s.clientReady(0); }, ""},
      {"cancel test", [](Server& s) { EXPECT_FALSE(s.isCommandCancelled()); }, ""},
  };
  for (const Case& c : cases) {
    Server::ReplyBatch batch(*server_);
    server_->sendMessage("HINT", "one");
    server_->sendMessage("INFO", "two");
    // Nothing may have arrived yet; without this check a handler that wrote each line at once
    // would pass as well.
    EXPECT_EQ(received(30), "") << c.name << ": a line left before the batch's flush point";
    c.flushPoint(*server_);
    std::string got;
    const std::string want = "HINT one\nINFO two\n" + c.expected;
    // The large row may arrive in several pieces, so reading goes on until the expected length is
    // reached or nothing comes for 200 ms.
    while (got.size() < want.size()) {
      std::string more = received(200);
      if (more.empty()) break;
      got += more;
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

TEST_F(ServerLoop, ReplyBatchEndsWithItsOutermostScope) {
  {
    Server::ReplyBatch outer(*server_);
    {
      Server::ReplyBatch inner(*server_);
      server_->sendMessage("HINT", "inner");
    }
    // The end of the inner batch must leave its line held; it goes out, in order, together with
    // the numbered message when the outer batch ends.
    EXPECT_EQ(received(30), "") << "the inner batch wrote the outer one's lines";
    server_->sendNumbered(199, "1 CD-R free");
  }
  EXPECT_EQ(received(), "HINT inner\n199 1 CD-R free\n");
}

TEST_F(ServerLoop, ReplyBatchWritesWhenItHoldsTheBatchSize) {
  // A long listing does not pile up in memory: full batches leave at once.
  const std::string text(1000, 'x');
  const std::string line = "HINT " + text + "\n";
  // A line has 1006 bytes: 5 for "HINT ", 1000 for the text and the line feed. Rounding the
  // division down and adding 1 gives the smallest number of lines whose total is above
  // kBatchBytes.
  const size_t lines = Server::kBatchBytes / line.size() + 1;
  std::string want;
  for (size_t i = 0; i < lines; ++i) want += line;
  Server::ReplyBatch batch(*server_);
  for (size_t i = 0; i < lines; ++i) server_->sendMessage("HINT", text);
  // The batch is still open here, so the bytes can only have left because it was full and not
  // because its scope ended.
  EXPECT_EQ(received(), want);
}

// A handler answers from the configuration it was built with, not from
// the process-wide one: the greeting's limits and the set commands that
// check them follow its own settings.
TEST_F(ServerLoop, HandlerFollowsItsOwnConfiguration) {
  Config own;
  own.addDefaultItems();
  own.maxCopies = 3;
  own.maxSpeed = 2;
  // If the process-wide limits happened to be equal, the checks below could not tell which
  // configuration was used.
  ASSERT_NE(config.maxCopies, own.maxCopies);
  ASSERT_NE(config.maxSpeed, own.maxSpeed);
  // The fixture's pair already belongs to server_, so this handler gets its own.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Connection c;
  c.fd = fds[0];
  {
    Server handler(c, own);
    handler.setLogin("tester", "KEY");
    handler.clientOptions();
    struct Case {
      const char* line;
      const char* reply;
    } cases[] = {
        {"setCopies 3\n", "OK \n"},
        {"setCopies 4\n", "ERR missing or invalid argument\n"},
    };
    std::string greeting;
    struct pollfd p = {fds[1], POLLIN, 0};
    // Collects what has arrived: up to 100 ms for the first bytes, then 20 ms for each further
    // piece. It stops at silence, end of input or a read error.
    auto take = [&] {
      std::string out;
      int millis = 100;
      while (::poll(&p, 1, millis) > 0) {
        char buf[4096];
        ssize_t n = ::read(fds[1], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        millis = 20;
      }
      return out;
    };
    greeting = take();
    EXPECT_NE(greeting.find("HINT maxCopies 3\n"), std::string::npos) << greeting;
    EXPECT_NE(greeting.find("HINT maxSpeed 2\n"), std::string::npos) << greeting;
    // The limit itself is still allowed: 3 copies pass with maxCopies 3, and 4 are refused.
    for (const Case& k : cases) {
      ASSERT_EQ(::write(fds[1], k.line, strlen(k.line)), static_cast<ssize_t>(strlen(k.line)));
      handler.readCommand();
      EXPECT_EQ(take(), k.reply) << k.line;
    }
    // A speed above the limit is not refused like a copy count but lowered: 40 is answered with OK
    // and stored as 2, the handler's own maxSpeed.
    const char* speed = "setSpeed 40\n";
    ASSERT_EQ(::write(fds[1], speed, strlen(speed)), static_cast<ssize_t>(strlen(speed)));
    handler.readCommand();
    EXPECT_EQ(take(), "OK \n");
    EXPECT_EQ(handler.options().speed, 2);
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace vd
