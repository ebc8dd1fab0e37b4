#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "burn/DriveLease.h"
#include "protocol/Worker.h"
#include "status/WriterStatus.h"

namespace vd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs f on another thread after `delay`.
std::thread later(milliseconds delay, std::function<void()> f) {
  return std::thread([delay, f] {
    std::this_thread::sleep_for(delay);
    f();
  });
}

TEST(Wakeup, EndsTheWaitBySignalInputOrTimeout) {
  Wakeup wake;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  // a signal given before the wait is not lost, and is consumed
  wake.signal();
  EXPECT_EQ(wake.wait(milliseconds(5000), fds[0]), Wakeup::Woken::signal);
  EXPECT_EQ(wake.wait(milliseconds(20), fds[0]), Wakeup::Woken::timeout);

  Clock::time_point start = Clock::now();
  std::thread t = later(milliseconds(50), [&] { wake.signal(); });
  EXPECT_EQ(wake.wait(milliseconds(10000), fds[0]), Wakeup::Woken::signal);
  EXPECT_LT(secondsSince(start), 2.0);
  t.join();

  start = Clock::now();
  t = later(milliseconds(50), [&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); });
  EXPECT_EQ(wake.wait(milliseconds(10000), fds[0]), Wakeup::Woken::input);
  EXPECT_LT(secondsSince(start), 2.0);
  t.join();
  // without the descriptor the waiting input does not count
  EXPECT_EQ(wake.wait(milliseconds(20)), Wakeup::Woken::timeout);
  ::close(fds[0]);
  ::close(fds[1]);
}

// The shares' ends and their relayed lines signal the job's event.
TEST(Wakeup, DoneFlagsAndRelaySignalTheJobsEvent) {
  auto wake = std::make_shared<Wakeup>();
  DoneFlags flags(2, wake);
  MessageRelay relay(10, wake);
  Clock::time_point start = Clock::now();
  std::thread t = later(milliseconds(50), [&] { relay.push("HINT W1 writer reserved"); });
  EXPECT_EQ(wake->wait(milliseconds(10000)), Wakeup::Woken::signal);
  EXPECT_LT(secondsSince(start), 2.0);
  t.join();
  EXPECT_EQ(relay.take(), std::vector<std::string>{"HINT W1 writer reserved"});
  t = later(milliseconds(50), [&] { flags.set(1); });
  EXPECT_EQ(wake->wait(milliseconds(10000)), Wakeup::Woken::signal);
  t.join();
  EXPECT_TRUE(flags.workersDone());
}

// The handler sends its final reply as soon as the last worker has ended,
// not at the next step of its wait; the step still runs once per poll
// while the workers are busy, and once more at the end.
TEST(Wakeup, ParallelSharesEndWithTheLastWorker) {
  std::atomic<int> steps{0};
  const Clock::time_point start = Clock::now();
  runParallelShares(
      2, 3,
      [](const JobTicket& t) {
        if (t.share == 1) std::this_thread::sleep_for(milliseconds(300));
      },
      std::chrono::seconds(10), [&] { ++steps; });
  EXPECT_LT(secondsSince(start), 5.0);
  EXPECT_EQ(steps.load(), 2);  // the first step and the one after the end
}

// A relayed line ends the pause early and reaches the client through the
// wake action at once; the regular step keeps its own rhythm.
TEST(Wakeup, RelayedLinesAreSentAsTheyCome) {
  auto wake = std::make_shared<Wakeup>();
  MessageRelay relay(10, wake);
  std::vector<std::pair<double, std::string>> sent;
  std::atomic<int> steps{0};
  const Clock::time_point start = Clock::now();
  ShareWaitEvents events;
  events.wake = wake;
  events.onWake = [&] {
    for (std::string& l : relay.take()) sent.emplace_back(secondsSince(start), l);
  };
  runParallelShares(
      2, 3,
      [&](const JobTicket& t) {
        if (t.share != 1) return;
        std::this_thread::sleep_for(milliseconds(100));
        relay.push("HINT W1 CD detected");
        std::this_thread::sleep_for(milliseconds(400));
      },
      std::chrono::seconds(10), [&] { ++steps; }, events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, "HINT W1 CD detected");
  EXPECT_LT(sent[0].first, 0.45);  // before the worker ended
  EXPECT_EQ(steps.load(), 2);
}

class AnswerBoxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    WriterStatus& w = writerStatus(kIndex);
    w.activity = kFree;
    w.holderThread = 0;
    w.setAnswerBox(nullptr);
  }
  static constexpr int kIndex = 6;
};

TEST_F(AnswerBoxTest, KeepsEveryAnswerInOrder) {
  AnswerBox box;
  EXPECT_TRUE(box.empty());
  EXPECT_EQ(box.take(), "");
  box.put("W1 setAcceptEmptyCD");
  box.put("W1 setAcceptWithoutUserID");
  EXPECT_FALSE(box.empty());
  EXPECT_EQ(box.take(), "W1 setAcceptEmptyCD");
  EXPECT_EQ(box.take(), "W1 setAcceptWithoutUserID");
  EXPECT_TRUE(box.empty());
}

// A share that waits for its medium wakes as soon as the handler forwards
// an answer to its writer.
TEST_F(AnswerBoxTest, TheWaitingShareWakesWithTheAnswer) {
  DriveLease lease(kIndex, nullptr, 0, 0);
  const Clock::time_point start = Clock::now();
  std::thread handler =
      later(milliseconds(50), [] { writerStatus(kIndex).setForwardedCommand("W6 setAcceptMedium"); });
  EXPECT_TRUE(lease.answers().waitFor(std::chrono::seconds(10)));
  EXPECT_LT(secondsSince(start), 2.0);
  handler.join();
  EXPECT_EQ(writerStatus(kIndex).takeForwardedCommand(), "W6 setAcceptMedium");
  EXPECT_FALSE(lease.answers().waitFor(milliseconds(10)));
}

// Each hold of a writer has a box of its own: what is still in it when
// the share gives the writer back, or what comes after that, never
// reaches the next holder.
TEST_F(AnswerBoxTest, AnAnswerLeftOverNeverReachesTheNextHolder) {
  {
    DriveLease first(kIndex, nullptr, 0, 0);
    writerStatus(kIndex).setForwardedCommand("W6 setAcceptEmptyCD");
    EXPECT_FALSE(first.answers().empty());
  }
  writerStatus(kIndex).setForwardedCommand("W6 setAcceptKey late");
  DriveLease next(kIndex, nullptr, 0, 0);
  EXPECT_TRUE(next.answers().empty());
  EXPECT_FALSE(writerStatus(kIndex).hasForwardedCommand());
  writerStatus(kIndex).setForwardedCommand("W6 setAcceptMedium");
  EXPECT_EQ(next.answers().take(), "W6 setAcceptMedium");
}

}  // namespace
}  // namespace vd
