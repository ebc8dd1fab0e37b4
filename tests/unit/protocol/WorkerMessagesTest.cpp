// The messages of a burn job's Worker threads: they wait in the handler's
// relay and reach the client only from the handler's own thread, with the
// Worker's writer index after the name or code, in the order they were
// sent.
#include <gtest/gtest.h>

#include "TestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "burn/DriveLease.h"
#include "protocol/Server.h"
#include "protocol/ShareChannel.h"
#include "protocol/Worker.h"
#include "runtime/Thread.h"
#include "status/WriterStatus.h"

namespace vd {
namespace {

// Runs fn in a Thread of its own (a Worker's kind of thread) and waits
// until it has ended.
void onOtherThread(std::function<void()> fn) {
  // The promise is fulfilled only after fn has returned, so the waiting caller sees all that fn
  // did, and a lambda that captures the caller's locals by reference stays valid for its whole
  // run.
  struct Runner : Thread {
    std::function<void()> fn;
    std::promise<void> ended;
    void run() override {
      fn();
      ended.set_value();
    }
  };
  auto* r = new Runner;
  r->fn = std::move(fn);
  // The future is fetched before the start. After that this function no longer touches r, so it
  // does not depend on how long the Runner lives once its thread is running.
  std::future<void> ended = r->ended.get_future();
  ASSERT_EQ(Thread::start(r), 0);
  ended.wait();
}

// One handler at one end of a socket pair, on a configuration of its own.
struct Pair {
  int fds[2] = {-1, -1};
  std::unique_ptr<Server> server;

  Pair() {
    // This is EXPECT and not ASSERT because a fatal assertion returns from its function, which a
    // constructor does not allow.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Connection c;
    c.fd = fds[0];
    server = std::make_unique<Server>(c, config);
  }
  ~Pair() {
    // The handler goes first, while its peer is still open, so nothing it might write on its way
    // out meets a closed socket. Only the test's end is closed here; fds[0] was handed over in the
    // Connection.
    server.reset();
    ::close(fds[1]);
  }
  std::string received(int millis = 50) { return vdtest::readAvailable(fds[1], millis); }
};

class WorkerMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/vd-relay-XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    ::mkdir((dir + "/log").c_str(), 0700);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before config.load() reads it.
    std::ofstream(dir + "/config") << "logDir = " << dir << "/log\n";
    ::setenv("VIDivovadConfig", (dir + "/config").c_str(), 1);
    config.load("");
  }
  // The writer table outlives a single test, so each entry is set back to free here. Otherwise a
  // writer left held would change what the next test finds.
  void TearDown() override {
    for (int i = 0; i < kMaxWriters; ++i) {
      writerStatus(i).holderThread = 0;
      writerStatus(i).holder = nullptr;
      writerStatus(i).activity = kFree;
    }
  }
  // What a Worker that holds writer `index` sends through its share's
  // channel while it waits for its medium: queue hints before it holds the
  // writer, then its medium request, a question and a tool line. A line
  // sent past the channel names no writer and is dropped, though the
  // thread holds one.
  static void workerShare(Server& s, int index) {
    DriveLease lease;
    // The channel gets the address of the lease, not its value, so it follows the lease through
    // the assignment and the release below. Of the seven lines sent here, three are expected at
    // the client.
    ShareChannel share(s, &lease);
    share.sendMessage("HINT", "rank 1");
    lease = DriveLease(index, &s, 0, Thread::currentNumber());
    // The text counts writers from 1 while the tag counts from 0: index 3 gives "INFO W3 ...
    // writer No. 4!".
    share.sendMessage("INFO", "Please insert a CD-R into writer No. " + std::to_string(index + 1) + "!");
    s.sendMessage("HINT", "no writer named");
    share.sendMessage("HINT", "writer reserved");
    share.sendNumbered(902, "medium is blank -> eject", 5);
    share.sendMessage("CDRECORD", "raw tool line");  // the client did not ask for these
    // From here on the lease names no writer, so the last hint is dropped just like the first one.
    lease.release();
    share.sendMessage("HINT", "after the release");
  }
};

TEST_F(WorkerMessages, RelayKeepsOrderAndDropsTheOldestWhenFull) {
  MessageRelay relay(3);
  relay.push("a");
  relay.push("b");
  EXPECT_EQ(relay.take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(relay.take().empty());
  // With room for three lines, pushing 4 drives out 1 and pushing 5 drives out 2. The lines taken
  // earlier do not count as dropped, so dropped() is 2.
  for (const char* l : {"1", "2", "3", "4", "5"}) relay.push(l);
  EXPECT_EQ(relay.take(), (std::vector<std::string>{"3", "4", "5"}));
  EXPECT_EQ(relay.dropped(), 2u);
}

TEST_F(WorkerMessages, ConcurrentWorkersKeepTheirOwnOrder) {
  // The room exceeds the 4 * 2000 = 8000 lines pushed, so even a reader that lags behind loses
  // nothing and a missing line means a real loss.
  MessageRelay relay(100000);
  constexpr int kThreads = 4, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&relay, t] {
      for (int i = 0; i < kLines; ++i) relay.push(std::to_string(t) + " " + std::to_string(i));
    });
  std::vector<std::string> all;
  // Lines are taken while the threads still push. The first 901 rounds run without a pause to make
  // both sides collide; later ones sleep 1 ms to let slow threads catch up, and the round limit
  // keeps a loss from hanging the test.
  for (int rounds = 0; rounds < 1000 && static_cast<int>(all.size()) < kThreads * kLines; ++rounds) {
    for (std::string& l : relay.take()) all.push_back(std::move(l));
    if (rounds > 900) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& t : threads) t.join();
  // After the joins nobody pushes any more, so this last take makes the total independent of how
  // far the loop above got.
  for (std::string& l : relay.take()) all.push_back(std::move(l));
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& l : all) {
    const int t = std::atoi(l.c_str());
    const int i = std::atoi(l.c_str() + l.find(' ') + 1);
    ASSERT_EQ(i, next[t]) << l;
    ++next[t];
  }
  EXPECT_EQ(relay.dropped(), 0u);
}

TEST_F(WorkerMessages, RelayedTexts) {
  struct Case {
    const char* nameOrCode;
    int index;
    const char* text;
    const char* line;
  } cases[] = {
      {"INFO", 1, "Please insert a CD-R!", "INFO W1 Please insert a CD-R!"},
      {"HINT", 0, "writer reserved", "HINT W0 writer reserved"},
      {"902", 19, "medium is blank -> eject", "902 W19 medium is blank -> eject"},
      {"HINT", 3, "", "HINT W3 "},
  };
  // The index is written as it is, counted from 0, and an empty text still leaves the blank after
  // the tag.
  for (const Case& c : cases) EXPECT_EQ(relayedMessage(c.nameOrCode, c.index, c.text), c.line);
}

TEST_F(WorkerMessages, ReachTheClientOnlyFromTheHandlersThread) {
  Pair p;
  p.server->options().protocolVersion = 5;
  p.server->setRelay(std::make_shared<MessageRelay>());
  onOtherThread([&] { workerShare(*p.server, 3); });
  EXPECT_EQ(p.received(), "") << "a Worker writes nothing to the connection itself";
  p.server->sendRelayed();
  EXPECT_EQ(p.received(),
            "INFO W3 Please insert a CD-R into writer No. 4!\n"
            "HINT W3 writer reserved\n"
            "902 W3 medium is blank -> eject\n");
  p.server->sendRelayed();
  EXPECT_EQ(p.received(), "") << "each line goes out once";
}

TEST_F(WorkerMessages, HandlersOwnMessageComesAfterWhatIsPending) {
  Pair p;
  p.server->options().protocolVersion = 5;
  p.server->setRelay(std::make_shared<MessageRelay>());
  onOtherThread([&] { workerShare(*p.server, 1); });
  // No sendRelayed() call comes before this: the handler's own message must itself send the
  // waiting lines first. It carries no writer tag.
  p.server->sendMessage("HINT", "cdrecord started");
  EXPECT_EQ(p.received(),
            "INFO W1 Please insert a CD-R into writer No. 2!\n"
            "HINT W1 writer reserved\n"
            "902 W1 medium is blank -> eject\n"
            "HINT cdrecord started\n");
}

TEST_F(WorkerMessages, NothingRelayedWithoutRelayBeforeProtocol5OrOffline) {
  enum Setup { kNoRelay, kProtocol4, kOffline };
  // Each setup takes away just one of the conditions for relaying: the relay itself, protocol
  // version 5, or a client that is still connected.
  for (Setup setup : {kNoRelay, kProtocol4, kOffline}) {
    Pair p;
    p.server->options().protocolVersion = setup == kProtocol4 ? 4 : 5;
    if (setup != kNoRelay) p.server->setRelay(std::make_shared<MessageRelay>());
    onOtherThread([&] { workerShare(*p.server, 2); });
    // The handler goes offline only after the Worker has ended, so sendRelayed() meets lines that
    // were queued while it was online and must still write none.
    if (setup == kOffline) p.server->setOffline();
    p.server->sendRelayed();
    EXPECT_EQ(p.received(), "") << setup;
    p.server->sendMessage("HINT", "own");
    EXPECT_EQ(p.received(), setup == kOffline ? "" : "HINT own\n") << setup;
  }
}

TEST_F(WorkerMessages, ParallelSharesSendTheWorkersLinesBeforeTheyReturn) {
  Pair p;
  p.server->options().protocolVersion = 5;
  p.server->setRelay(std::make_shared<MessageRelay>());
  const std::thread::id caller = std::this_thread::get_id();
  int steps = 0;
  bool stepsOnCaller = true;
  runParallelShares(
      2, 7,
      [&](const JobTicket& t) {
        if (t.share == 1) workerShare(*p.server, 4);
      },
      std::chrono::milliseconds(5), [&] {
        ++steps;
        // The flag stays false once a single step has run on another thread. That all steps run on
        // the caller is also why the plain counter above needs no lock.
        stepsOnCaller = stepsOnCaller && std::this_thread::get_id() == caller;
        p.server->sendRelayed();
      });
  EXPECT_GE(steps, 1);
  EXPECT_TRUE(stepsOnCaller);
  // Nothing is sent after runParallelShares() has returned, so a step must have run after the
  // Worker queued its last line. How many steps ran before that is a matter of timing.
  EXPECT_EQ(p.received(),
            "INFO W4 Please insert a CD-R into writer No. 5!\n"
            "HINT W4 writer reserved\n"
            "902 W4 medium is blank -> eject\n");
}

}  // namespace
}  // namespace vd
