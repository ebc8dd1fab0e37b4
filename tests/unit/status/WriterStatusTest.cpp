/*
 * Checks the state kept for one writer: its defaults, which fields a medium reset clears, the
 * command slot that empties when read, and the lookup of a writer by index or by calling thread.
 * The thread lookup goes by holderThread in a shared table, so it is tested on started threads
 * that have numbers of their own. Their results come back in captured variables, read after a
 * helper has seen the thread's flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/Exception.h"
#include "runtime/Thread.h"
#include "status/WriterStatus.h"

namespace {

TEST(WriterStatusTest, NewRecordIsFree) {
  vd::WriterStatus w;
  EXPECT_EQ(w.activity.load(), vd::kFree);
  EXPECT_EQ(w.fifoLevel.load(), 100);
  EXPECT_EQ(w.holder.load(), nullptr);
  EXPECT_EQ(w.holderThread.load(), 0);
  EXPECT_TRUE(w.burnFree.load());
  EXPECT_EQ(w.isBlank.load(), -1);
  EXPECT_EQ(w.sectorSize.load(), 2048);
  EXPECT_EQ(w.lastSessionStart.load(), -1);
  EXPECT_EQ(w.nextSessionStart.load(), -1);
  EXPECT_EQ(w.manufacturerIndex.load(), -2);
  EXPECT_EQ(w.writingSpeed.load(), 1);
  EXPECT_EQ(w.mediumType(), "CD-R");
  EXPECT_EQ(w.preparerId(), "");
  EXPECT_FALSE(w.hasForwardedCommand());
}

TEST(WriterStatusTest, ResetMediumKeepsTheReservation) {
  vd::WriterStatus w;
  // Just a distinct address to compare with later; no Server lies behind it, so it must not be
  // dereferenced.
  auto* holder = reinterpret_cast<vd::Server*>(&w);
  w.holder = holder;
  w.holderThread = 77;
  w.activity = vd::kWriting;
  w.reservedUntil = 123456;
  w.fifoLevel = 42;
  w.percentDone = 50;
  w.isBlank = 1;
  w.blocksTotal = 359847;
  w.blocksCurrent = 10;
  w.blocksRemaining = 5;
  w.sectorSize = 2352;
  w.imageSize = 9;
  w.singleSession = 1;
  w.erasable = 1;
  w.kilobytesWritten = 700;
  w.dataCopy = 1;
  w.lastSessionStart = 0;
  w.nextSessionStart = 11400;
  w.manufacturerIndex = 3;
  w.writingSpeed = 16;
  w.setMediumType("DVD+RW");
  w.setPreparerId("Key: 1234");
  w.setForwardedCommand("setAcceptEmptyCD");
  w.resetMedium();
  EXPECT_EQ(w.isBlank.load(), -1);
  EXPECT_EQ(w.blocksTotal.load() + w.blocksCurrent.load() + w.blocksRemaining.load(), 0);
  EXPECT_EQ(w.sectorSize.load(), 2048);
  EXPECT_EQ(w.imageSize.load() + w.singleSession.load() + w.erasable.load(), 0);
  EXPECT_EQ(w.kilobytesWritten.load() + w.dataCopy.load(), 0);
  EXPECT_EQ(w.lastSessionStart.load(), -1);
  EXPECT_EQ(w.nextSessionStart.load(), -1);
  EXPECT_EQ(w.manufacturerIndex.load(), -2);
  EXPECT_EQ(w.writingSpeed.load(), 1);
  EXPECT_EQ(w.mediumType(), "CD-R");
  EXPECT_EQ(w.preparerId(), "");
  // Not medium fields:
  EXPECT_EQ(w.holder.load(), holder);
  EXPECT_EQ(w.holderThread.load(), 77);
  EXPECT_EQ(w.activity.load(), vd::kWriting);
  EXPECT_EQ(w.reservedUntil.load(), 123456);
  EXPECT_EQ(w.fifoLevel.load(), 42);
  EXPECT_EQ(w.percentDone.load(), 50);
  EXPECT_EQ(w.takeForwardedCommand(), "setAcceptEmptyCD");
}

TEST(WriterStatusTest, ForwardedCommandIsTakenOnce) {
  vd::WriterStatus w;
  w.setForwardedCommand("W1 setAcceptMedium");
  EXPECT_TRUE(w.hasForwardedCommand());
  EXPECT_EQ(w.takeForwardedCommand(), "W1 setAcceptMedium");
  EXPECT_EQ(w.takeForwardedCommand(), "");
}

TEST(WriterStatusTest, FindByIndexStaysInTheTable) {
  // 0 and 19 are the two ends of the table; 20 and -1 are the nearest values outside it and yield
  // null instead of an entry.
  EXPECT_EQ(vd::findByIndex(0), &vd::writerStatus(0));
  EXPECT_EQ(vd::findByIndex(19), &vd::writerStatus(19));
  EXPECT_EQ(vd::findByIndex(20), nullptr);
  EXPECT_EQ(vd::findByIndex(-1), nullptr);
}

// Runs a function in a thread of the daemon's own kind (with a record).
class Probe : public vd::Thread {
 public:
  Probe(std::function<void()> f, std::atomic<bool>* done) : f_(std::move(f)), done_(done) {}
  void run() override {
    // The flag is set after the function has returned, so a waiter that sees it also sees what the
    // function wrote.
    f_();
    *done_ = true;
  }

 private:
  std::function<void()> f_;
  std::atomic<bool>* done_;
};

void runInThread(std::function<void()> f) {
  std::atomic<bool> done{false};
  ASSERT_EQ(vd::Thread::start(new Probe(std::move(f), &done)), 0);
  // The started object deletes itself and there is no handle to join, so the flag is polled up to
  // 2000 times with a sleep of a millisecond between; a thread that takes longer fails the test.
  for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done);
}

TEST(WriterStatusTest, EachThreadFindsOnlyItsOwnWriter) {
  std::string noWriter;
  int foundIndex = -1, otherThread = 0;
  runInThread([&] {
    try {
      // No table entry carries this thread's number yet, so the lookup throws and the message is
      // kept for the check below.
      vd::findByThread();
    } catch (const vd::Exception& e) {
      noWriter = e.message();
    }
    vd::writerStatus(3).holderThread = vd::Thread::currentNumber();
    vd::findByThread(&foundIndex);
    // Runs while the outer thread still holds writer 3, since the helper waits for the inner
    // thread. The result starts at 0, so 1 proves that the lookup ran and found nothing, and 2
    // would mean it found another thread's writer.
    runInThread([&] { otherThread = vd::findByThreadOrNull() == nullptr ? 1 : 2; });
    vd::writerStatus(3).holderThread = 0;  // released
  });
  EXPECT_EQ(noWriter, "Internal error: Has no writer");
  EXPECT_EQ(foundIndex, 3);
  EXPECT_EQ(otherThread, 1);
}

}  // namespace
