/*
 * These tests follow a job from the queues of the suitable writers, through the wait for its turn,
 * to the lease and its return. A job's key joins each suitable queue, reserveDevice() waits until
 * the key heads one whose writer is free, and the job then leaves the other queues.
 * WriterReservation ties these steps to a scope, so an exception or an early return undoes them
 * too. The handlers are fakes that run in threads of their own, and the tests follow them through
 * atomics and done flags. The writer status table is shared by the tests, so the fixture frees the
 * entries it used. The last tests cover jobs split into parallel shares.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "burn/BurnContext.h"
#include "burn/DriverUtil.h"
#include "protocol/Worker.h"
#include "protocol/WriterQueues.h"
#include "runtime/Exception.h"
#include "runtime/Thread.h"
#include "status/WriterStatus.h"
#include "TestSupport.h"
#include "../burn/BurnTestSupport.h"

namespace {

using vd::Exception;
using vd::Queue;
using vd::WriterQueues;

using vdtest::errorOf;

// A ticket whose queue key the test chooses.
vd::JobTicket ticket(int key, vd::JobTicket::Drive drive = vd::JobTicket::Drive::writer) {
  // The key must be the same number that the test enqueues, since the wait looks for the ticket's
  // key in the queues.
  vd::JobTicket t;
  t.connection = key;
  t.drive = drive;
  t.key = key;
  return t;
}
vd::JobTicket readerTicket(int key) { return ticket(key, vd::JobTicket::Drive::reader); }

// Maximum speeds in the order CD, CD-R, CD-RW, DVD, DVD-R, DVD-RW, DVD+R, DVD+RW.
constexpr std::array<int, vd::kMediumTypes> kCdWriter{48, 48, 24, 0, 0, 0, 0, 0};
constexpr std::array<int, vd::kMediumTypes> kDvdWriter{40, 40, 24, 16, 16, 8, 16, 8};
// A maximum of 0 means the drive cannot do that medium. This one reads CD and DVD but is refused
// for each recordable kind.
constexpr std::array<int, vd::kMediumTypes> kReader{48, 0, 0, 16, 0, 0, 0, 0};

TEST(QueueTest, FifoWithRankAndRemove) {
  Queue q;
  // The same ID may wait more than once. rank() reports its first place, so after one removal the
  // order is 7, 5, 9 and 5 moves to rank 1.
  for (int id : {5, 7, 5, 9}) q.push(id);
  EXPECT_EQ(q.rank(5), 0);
  EXPECT_EQ(q.rank(9), 3);
  EXPECT_EQ(q.rank(42), Queue::kNotQueued);
  q.remove(5);  // the first occurrence only
  EXPECT_EQ(q.rank(7), 0);
  EXPECT_EQ(q.rank(5), 1);
  EXPECT_EQ(q.rank(9), 2);
  // Removing an ID that is not queued changes nothing, so a clean-up may call it without asking
  // first.
  q.remove(42);
  EXPECT_EQ(q.size(), 3);
}

TEST(QueueTest, HoldsAThousandIds) {
  Queue q;
  for (int i = 0; i < 1000; ++i) q.push(i);
  // The 1001st entry is refused with an exception and the queue stays as it was. Once the head has
  // left, the same ID fits and lands in the last place, rank 999.
  EXPECT_EQ(errorOf([&] { q.push(1000); }), "too many users at the same time");
  EXPECT_EQ(q.rank(999), 999);
  q.remove(0);
  q.push(1000);
  EXPECT_EQ(q.rank(1000), 999);
}

TEST(WriterQueuesTest, SuitabilityRule) {
  struct Case {
    std::array<int, vd::kMediumTypes> speeds;
    std::string medium;
    int speed;
    bool ok;
  } cases[] = {
      {kCdWriter, "", 0, true},        // CD-R at speed 1
      {kCdWriter, "CD-R", 48, true},   {kCdWriter, "CD-R", 52, false}, {kCdWriter, "CD-RW", 24, true},
      {kCdWriter, "DVD", 1, false},    {kCdWriter, "cd-r", 1, false},  {kCdWriter, "BD-R", 1, false},
      {kDvdWriter, "DVD+RW", 8, true}, {kDvdWriter, "DVD-R", 0, true}, {kReader, "", 0, false},
      {kReader, "CD", 1, true},
  };
  // An empty medium counts as CD-R and speed 0 as 1, so the reader, with a CD-R maximum of 0,
  // fails for ("", 0). Names are compared exactly: "cd-r" and the unknown "BD-R" suit no writer. A
  // speed equal to the maximum still fits.
  for (const Case& c : cases)
    EXPECT_EQ(WriterQueues::isSuitable(c.speeds, c.medium, c.speed), c.ok) << c.medium << " " << c.speed;
}

TEST(WriterQueuesTest, EnqueueJoinsEverySuitableQueue) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter, kReader, kDvdWriter});
  EXPECT_EQ(q.numOfQueues(), 3);
  // The result is the number of queues joined, not an index. At 40x CD-R the CD writer (48) and
  // the DVD writer (40) qualify, and the reader (0) does not.
  EXPECT_EQ(q.enqueue(100, "CD-R", 40), 2);
  EXPECT_EQ(q.queue(0).rank(100), 0);
  EXPECT_EQ(q.queue(1).rank(100), Queue::kNotQueued);
  EXPECT_EQ(q.queue(2).rank(100), 0);
  // A negative key is queued like any other. It stands behind 100 in queues 0 and 2 but first in
  // queue 1, and rank() over all queues gives the best place.
  EXPECT_EQ(q.enqueue(-3, "CD", 1), 3);
  EXPECT_EQ(q.rank(-3), 0);  // heads the reader's queue
  EXPECT_EQ(errorOf([&] { q.enqueue(7, "CD-R", 52); }), "No 52x CD-R writer available!");
  EXPECT_EQ(q.rank(7), Queue::kNotQueued);
  WriterQueues readers(vd::WriterSpeeds{kReader});
  // The error text shows medium and speed as they were passed in, not the defaults used for the
  // check, hence "0x" and the two blanks.
  EXPECT_EQ(errorOf([&] { readers.enqueue(7, "", 0); }), "No 0x  writer available!");
  EXPECT_EQ(q.countSuitable("DVD+R", 16), 1);
  // The count is the smallest of the suitable writers, the copies asked for and 10: two writers
  // for 4 copies give 2, and twelve writers for 50 copies give 10. DVD-RW at 16x exceeds the DVD
  // writer's 8, so no writer is left.
  EXPECT_EQ(vd::parallelCopyCount(q, "", 0, 4), 2);
  EXPECT_EQ(vd::parallelCopyCount(q, "", 0, 1), 1);
  EXPECT_EQ(vd::parallelCopyCount(q, "DVD-RW", 16, 4), 0);
  WriterQueues many(vd::WriterSpeeds(12, kCdWriter));
  EXPECT_EQ(vd::parallelCopyCount(many, "CD-R", 8, 50), 10);
}

TEST(WriterQueuesTest, TakeKeepsTheFirstHeadedQueueOnly) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter, kDvdWriter});
  q.enqueue(1, "CD-R", 8);
  q.enqueue(2, "CD-R", 8);
  EXPECT_EQ(q.rank(2), 1);
  // A failed take() is not a mere query: the ID loses its places, so it has to be enqueued again
  // before it can have another turn.
  EXPECT_EQ(q.take(2), -1);  // heads nothing: leaves all queues
  EXPECT_EQ(q.rank(2), Queue::kNotQueued);
  q.enqueue(2, "CD-R", 8);
  // Both queues hold 1 and then 2. Taking 1 keeps it at the head of queue 0, which marks the
  // writer as in use, and removes it from queue 1, where 2 moves up.
  EXPECT_EQ(q.take(1), 0);
  EXPECT_EQ(q.queue(0).rank(1), 0);
  EXPECT_EQ(q.queue(1).rank(1), Queue::kNotQueued);
  EXPECT_EQ(q.rank(2), 0);  // now heads writer 1's queue
  EXPECT_EQ(q.take(2), 1);
  q.remove(1);
  // Queue 0 is empty only because take(2) also withdrew 2 from it when it settled on writer 1.
  EXPECT_EQ(q.queue(0).size(), 0);
}

// Job IDs are the connection number times 100: connection 10's job has the
// ID 1000, the value an empty queue reports as its head. It must take the
// writer whose queue it heads, never a drive whose queue is empty.
TEST(WriterQueuesTest, IdOfTheNotQueuedValueTakesOnlyTheQueueItHeads) {
  std::array<int, vd::kMediumTypes> reader{16, 0, 0, 0, 0, 0, 0, 0};
  for (int id : {Queue::kNotQueued, 999, 1001}) {
    SCOPED_TRACE(id);
    // Writer 0 cannot do CD-R, so its queue stays empty and comes first in the search. A plain
    // comparison of heads would pick it for the ID 1000; the neighbours 999 and 1001 show the
    // normal case.
    WriterQueues q(vd::WriterSpeeds{reader, kCdWriter});
    // The two results of 1 differ in meaning: enqueue() joined one queue, take() chose the writer
    // with index 1.
    EXPECT_EQ(q.enqueue(id, "CD-R", 1), 1);
    EXPECT_EQ(q.take(id), 1);
    q.remove(id);
  }
}

TEST(WriterQueuesTest, FullQueueLeavesTheIdInNoQueue) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter, kCdWriter});
  // Writer 1's queue is full while writer 0's has room. Joining is all or nothing, so the failure
  // must not leave 5 waiting in queue 0, where it would later block the writer.
  for (int i = 0; i < 1000; ++i) q.queue(1).push(10000 + i);
  EXPECT_EQ(errorOf([&] { q.enqueue(5, "CD-R", 1); }), "too many users at the same time");
  EXPECT_EQ(q.queue(0).rank(5), Queue::kNotQueued);
}

// A protocol handler seen by the queue: cancels when told to.
class FakeHandler : public vd::QueueClient {
 public:
  explicit FakeHandler(int number) : number_(number) {}
  int connectionNumber() const override { return number_; }
  void sendMessage(const std::string& name, const std::string& text) override {
    // The handler's thread appends while the test's thread reads, so both go through the mutex,
    // and messages() returns a copy.
    std::lock_guard<std::mutex> g(mutex_);
    messages_.push_back(name + " " + text);
  }
  bool isOffline() const override { return false; }
  // The wait calls this again and again, so the counter lets a test see that a handler is really
  // waiting.
  void sendWriterStatusReport() override { reports++; }
  // The timeout argument is ignored in favour of a short sleep, which keeps the waiting tests
  // fast. Together with filterCancel(), which passes its argument on, a set cancel flag ends the
  // wait at the next poll.
  bool inputReady(int) override {
    ::usleep(2000);
    return cancel.load();
  }
  bool filterCancel(bool lineReady) override { return lineReady; }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(mutex_);
    return messages_;
  }
  std::atomic<bool> cancel{false};
  std::atomic<int> reports{0};

 private:
  int number_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

// Runs code in a thread with a record of its own, as handlers do.
class Runner : public vd::Thread {
 public:
  Runner(std::function<void()> f, std::atomic<bool>* done) : f_(std::move(f)), done_(done) {}
  void run() override {
    // The flag is set last. A test that has seen it may therefore read plain variables written by
    // f, such as an error string, without a lock.
    f_();
    *done_ = true;
  }

 private:
  std::function<void()> f_;
  std::atomic<bool>* done_;
};

// The condition is tried at once and then about every millisecond, up to 3000 times, so a hang
// becomes a failed assertion after roughly three seconds.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class ReserveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Two entries are enough because no test on this fixture builds queues for more than two
    // writers.
    for (int i = 0; i < 2; ++i) {
      vd::writerStatus(i).activity = vd::kFree;
      vd::writerStatus(i).holderThread = 0;
      vd::writerStatus(i).holder = nullptr;
    }
  }
  // Starts `f` in its own thread; returns its done flag.
  std::atomic<bool>& start(std::function<void()> f) {
    // Each flag has an allocation of its own, so the references handed out stay valid when the
    // vector grows. The fixture owns them, which keeps them alive beyond the test body.
    flags_.push_back(std::make_unique<std::atomic<bool>>(false));
    std::atomic<bool>* done = flags_.back().get();
    EXPECT_EQ(vd::Thread::start(new Runner(std::move(f), done)), 0);
    return *done;
  }
  std::vector<std::unique_ptr<std::atomic<bool>>> flags_;
};

TEST_F(ReserveTest, SecondHandlerWaitsForTheOnlyWriter) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter});
  FakeHandler a(1), b(2);
  // The fakes are not Servers. These pointers serve only as identities to compare with the holder
  // entry and must not be dereferenced.
  auto* holderA = reinterpret_cast<vd::Server*>(&a);
  auto* holderB = reinterpret_cast<vd::Server*>(&b);
  // The start value -2 is neither a writer index nor the -1 for none, so it shows that no
  // reservation has returned yet.
  std::atomic<int> indexA{-2}, indexB{-2}, threadA{0}, threadB{0};
  std::atomic<bool> releaseA{false};
  // This lease lives outside B's thread, so the writer is still held when the checks after the end
  // of that thread look at the holder.
  vd::DriveLease leaseB;
  std::atomic<bool>& doneA = start([&] {
    q.enqueue(1, "", 0);
    threadA = vd::Thread::currentNumber();
    vd::DriveLease lease = vd::reserveDevice(q, a, ticket(1), holderA, 10);
    indexA = lease.index();
    waitFor([&] { return releaseA.load(); });
    // The writer is freed before the queue place is given up, so that B finds a free writer as
    // soon as it reaches the head.
    lease.release();  // the job's release
    q.remove(1);
  });
  ASSERT_TRUE(waitFor([&] { return indexA.load() == 0; }));
  EXPECT_EQ(vd::writerStatus(0).activity.load(), vd::kReserved);
  EXPECT_EQ(vd::writerStatus(0).holder.load(), holderA);
  EXPECT_EQ(vd::writerStatus(0).holderThread.load(), threadA.load());
  // The argument 10 counts minutes: the reservation runs for 10 * 60 = 600 seconds. One second
  // less is accepted because the clock may tick between the reservation and this line.
  long until = vd::writerStatus(0).reservedUntil.load() - static_cast<long>(time(nullptr));
  EXPECT_GE(until, 599);
  EXPECT_LE(until, 600);

  std::atomic<bool>& doneB = start([&] {
    q.enqueue(2, "CD-R", 8);
    threadB = vd::Thread::currentNumber();
    leaseB = vd::reserveDevice(q, b, ticket(2), holderB, 10);
    indexB = leaseB.index();
  });
  // Three status reports mean that B has gone round its wait several times. The single hint
  // checked below then shows that an unchanged rank is not announced again.
  ASSERT_TRUE(waitFor([&] { return b.reports.load() >= 3; }));
  EXPECT_EQ(indexB.load(), -2);
  EXPECT_EQ(b.messages(), std::vector<std::string>{"HINT rank 1"});
  releaseA = true;
  ASSERT_TRUE(waitFor([&] { return doneA.load() && doneB.load(); }));
  EXPECT_EQ(indexB.load(), 0);
  EXPECT_EQ(vd::writerStatus(0).holder.load(), holderB);
  EXPECT_EQ(vd::writerStatus(0).holderThread.load(), threadB.load());
  EXPECT_NE(threadA.load(), threadB.load());
  EXPECT_TRUE(a.messages().empty());  // never had to wait
}

TEST_F(ReserveTest, TwoWritersServeTwoHandlersAtOnce) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter, kDvdWriter});
  FakeHandler a(1), b(2);
  std::atomic<int> indexA{-2}, indexB{-2};
  // Both leases outlive their threads, so writer 0 is still taken while B looks for a writer.
  vd::DriveLease leaseA, leaseB;
  std::atomic<bool>& doneA = start([&] {
    q.enqueue(1, "CD-R", 8);
    leaseA = vd::reserveDevice(q, a, ticket(1), nullptr, 1);
    indexA = leaseA.index();
  });
  // B starts only after A has settled, which fixes the outcome: A has writer 0 and has left queue
  // 1, so B heads that queue at once and gets no rank hint.
  ASSERT_TRUE(waitFor([&] { return doneA.load(); }));
  std::atomic<bool>& doneB = start([&] {
    q.enqueue(2, "CD-R", 8);
    leaseB = vd::reserveDevice(q, b, ticket(2), nullptr, 1);
    indexB = leaseB.index();
  });
  ASSERT_TRUE(waitFor([&] { return doneB.load(); }));
  EXPECT_EQ(indexA.load(), 0);
  EXPECT_EQ(indexB.load(), 1);  // a left writer 1's queue when it took writer 0
  EXPECT_EQ(q.queue(0).rank(2), Queue::kNotQueued);
  EXPECT_TRUE(b.messages().empty());
}

TEST_F(ReserveTest, CancelledWaitNamesWriterOrReader) {
  WriterQueues q(vd::WriterSpeeds{kCdWriter});
  q.enqueue(1, "", 0);
  FakeHandler b(2);
  // ID 1 heads the only queue and cancel is set from the start, so neither wait can end in a
  // reservation.
  b.cancel = true;
  std::string writerError, readerError;
  std::atomic<bool>& done = start([&] {
    q.enqueue(2, "", 0);
    writerError = errorOf([&] { vd::reserveDevice(q, b, ticket(2), nullptr, 1); });
    q.enqueue(3, "CD", 1);
    // The queue and the drive are the same as before; only the drive kind in the ticket changes
    // the wording of the error.
    readerError = errorOf([&] { vd::reserveDevice(q, b, readerTicket(3), nullptr, 1); });
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(writerError, "waiting for writer cancelled");
  EXPECT_EQ(readerError, "waiting for reader cancelled");
  EXPECT_EQ(q.rank(2), 1);  // left queued for the job's clean-up
  EXPECT_EQ(vd::writerStatus(0).activity.load(), vd::kFree);
}

// A job on a reservation: it reserves the only writer, then ends as the
// case says. Whatever the end, the writer is free again and the ID in no
// queue, and the release action learned whether the job failed.
TEST_F(ReserveTest, ReservationIsGivenBackOnEveryWayOut) {
  enum class End { success, failure, failingAction, cancelledWait };
  struct Case {
    const char* name;
    End end;
    bool reserved;     // the wait ended with the writer reserved
    int failingCalls;  // release action calls told "failing"
    int cleanCalls;    // release action calls told "not failing"
    std::string error;
  } cases[] = {
      {"success", End::success, true, 0, 1, ""},
      {"failure", End::failure, true, 1, 0, "tool failed"},
      {"failing action", End::failingAction, true, 0, 1, ""},
      {"cancelled wait", End::cancelledWait, false, 0, 0, "waiting for writer cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = std::make_shared<WriterQueues>(vd::WriterSpeeds{kCdWriter});
    FakeHandler handler(3);
    handler.cancel = c.end == End::cancelledWait;
    if (c.end == End::cancelledWait) q->enqueue(9, "", 0);  // another job holds the turn
    // The values of -1 remain where the job never gets that far, which tells "not reached" from
    // "reached but false".
    std::atomic<int> failingCalls{0}, cleanCalls{0}, heldDuringJob{-1}, queuedDuringJob{-1};
    std::atomic<int> statusInAction{-1};
    std::string error;
    std::atomic<bool>& done = start([&] {
      error = errorOf([&] {
        vd::WriterReservation writer(q, ticket(3), "CD-R", 8);
        // The constructor alone has queued the job, before reserve() is called: rank 0 when it is
        // alone, or 1 behind job 9.
        queuedDuringJob = q->rank(3);
        writer.reserve(handler, nullptr, 1);
        heldDuringJob = vd::writerStatus(writer.index()).holderThread.load() ==
                        vd::Thread::currentNumber();
        // The action runs when `writer` leaves its scope and is told whether an exception is on
        // its way out. In the cancelled case reserve() throws before this line, so no action is
        // registered and neither counter moves.
        writer.onRelease([&](bool failing) {
          ++(failing ? failingCalls : cleanCalls);
          statusInAction = vd::writerStatus(0).activity.load();
          // An exception from the action itself must not reach the job: the expected error is
          // empty, and the writer is freed all the same.
          if (c.end == End::failingAction) throw Exception("eject failed");
        });
        if (c.end == End::failure) throw Exception("tool failed");
      });
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(queuedDuringJob.load(), c.end == End::cancelledWait ? 1 : 0);
    EXPECT_EQ(heldDuringJob.load(), c.reserved ? 1 : -1);
    EXPECT_EQ(failingCalls.load(), c.failingCalls);
    EXPECT_EQ(cleanCalls.load(), c.cleanCalls);
    // The action runs while the writer is still the job's.
    if (c.reserved) {
      EXPECT_EQ(statusInAction.load(), vd::kReserved);
    }
    EXPECT_EQ(vd::writerStatus(0).activity.load(), vd::kFree);
    EXPECT_EQ(vd::writerStatus(0).holderThread.load(), 0);
    EXPECT_EQ(q->rank(3), Queue::kNotQueued);
    // Only the job's own ID is withdrawn; the other job keeps its turn.
    EXPECT_EQ(q->rank(9), c.end == End::cancelledWait ? 0 : Queue::kNotQueued);
  }
}

// A copy holds a reader and a writer at once: both go back when the job
// fails between them, the writer first.
TEST_F(ReserveTest, ReaderAndWriterOfAFailedCopyAreBothGivenBack) {
  auto q = std::make_shared<WriterQueues>(vd::WriterSpeeds{kReader, kCdWriter});
  FakeHandler handler(4);
  std::vector<std::string> order;
  std::string error;
  std::atomic<bool>& done = start([&] {
    error = errorOf([&] {
      // Destruction runs in reverse order of declaration, so the reader, declared first, goes back
      // last. A "CD" request suits both drives, but taking drive 0 leaves queue 1, and the
      // writer's ticket heads it at once. The two tickets need different keys, as they wait in the
      // same queues.
      vd::WriterReservation reader(q, readerTicket(5), "CD", 1);
      reader.reserve(handler, nullptr, 1);
      reader.onRelease(
          [&](bool failing) { order.push_back(failing ? "reader failing" : "reader"); });
      vd::WriterReservation writer(q, ticket(4), "CD-R", 8);
      writer.reserve(handler, nullptr, 1);
      writer.onRelease(
          [&](bool failing) { order.push_back(failing ? "writer failing" : "writer"); });
      EXPECT_EQ(reader.index(), 0);
      EXPECT_EQ(writer.index(), 1);
      throw Exception("no medium");
    });
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(error, "no medium");
  // Both actions ran on the job's thread and the done flag has been seen, so the vector needs no
  // lock.
  EXPECT_EQ(order, (std::vector<std::string>{"writer failing", "reader failing"}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vd::writerStatus(i).activity.load(), vd::kFree) << i;
    EXPECT_EQ(vd::writerStatus(i).holderThread.load(), 0) << i;
  }
  EXPECT_EQ(q->rank(4), Queue::kNotQueued);
  EXPECT_EQ(q->rank(5), Queue::kNotQueued);
}

// A copy leases its reader and its writer explicitly: the reader's lease
// takes no answers, so the cancel filter of the handler's thread meets the
// writer only; the context hands both to the drivers, and an early return
// of the job gives both back.
TEST_F(ReserveTest, CopyLeasesReaderAndWriterAndAnEarlyReturnGivesBothBack) {
  auto q = std::make_shared<WriterQueues>(vd::WriterSpeeds{kReader, kCdWriter});
  FakeHandler handler(4);
  std::atomic<int> readerThread{-1}, writerThread{-1}, me{0}, answering{-1};
  std::atomic<int> ctxWriter{-1}, ctxReader{-1};
  std::atomic<bool>& done = start([&] {
    me = vd::Thread::currentNumber();
    vd::WriterReservation reader(q, readerTicket(5), "CD", 1);
    reader.reserve(handler, nullptr, 1);
    // A reader's lease leaves the thread entry at 0. If it were set, the search by thread below
    // could stop at index 0, the reader, instead of the writer.
    readerThread = vd::writerStatus(reader.index()).holderThread.load();
    vd::WriterReservation writer(q, ticket(4), "CD-R", 8);
    writer.reserve(handler, nullptr, 1);
    writerThread = vd::writerStatus(writer.index()).holderThread.load();
    int found = -1;
    if (vd::findByThreadOrNull(&found)) answering = found;
    vd::test::RecordingChannel channel;
    vd::JobOptions options;
    vd::Config cfg;
    vd::BurnContext ctx(channel, options, cfg);
    // The context only borrows the leases. They stay owned by the two reservations, which have to
    // outlive it.
    ctx.reader = &reader.lease();
    ctx.writer = &writer.lease();
    ctxReader = vd::driver::heldReader(ctx);
    ctxWriter = vd::driver::heldWriter(ctx).index;
    // Both values are already stored in atomics outside the thread, so the checks below still work
    // after the return has given the drives back.
    if (ctxWriter.load() == 1) return;  // the job's early way out
    ADD_FAILURE() << "not reached";
  });
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(readerThread.load(), 0);
  EXPECT_EQ(writerThread.load(), me.load());
  EXPECT_EQ(answering.load(), 1);
  EXPECT_EQ(ctxReader.load(), 0);
  EXPECT_EQ(ctxWriter.load(), 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(vd::writerStatus(i).activity.load(), vd::kFree) << i;
    EXPECT_EQ(vd::writerStatus(i).holderThread.load(), 0) << i;
  }
  EXPECT_EQ(q->rank(4), Queue::kNotQueued);
  EXPECT_EQ(q->rank(5), Queue::kNotQueued);
}

TEST(ParallelSharesTest, EveryShareRunsInItsOwnThreadAndTheOwnFailureIsReported) {
  std::mutex m;
  std::set<int> ids, keys, threads;
  auto job = [&](const vd::JobTicket& t) {
    // The sleep is longer than the 5 ms poll, so the caller really has to wait for its workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      std::lock_guard<std::mutex> g(m);
      ids.insert(t.label());
      keys.insert(t.key);
      threads.insert(vd::Thread::currentNumber());
    }
    // Both a worker and the caller's own share fail, but only the exception of share 0 reaches the
    // caller.
    if (t.share == 2) throw Exception("worker failure is only logged");
    if (t.share == 0) throw Exception("own share failed");
  };
  EXPECT_EQ(errorOf([&] { vd::runParallelShares(3, 7, job, std::chrono::milliseconds(5)); }), "own share failed");
  // The handler returned only after every worker had ended.
  EXPECT_EQ(ids, (std::set<int>{700, 701, 702}));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(keys.size(), 3u);  // every share queues under a key of its own
  ids.clear();
  // A count of 0 still runs the caller's own share, with the label 8 * 100 + 0 = 800.
  vd::runParallelShares(0, 8, [&](const vd::JobTicket& t) { ids.insert(t.label()); },
                        std::chrono::milliseconds(5));
  EXPECT_EQ(ids, std::set<int>{800});
}

TEST(ParallelSharesTest, WorkerSetsTheFlagOfItsShare) {
  auto flags = std::make_shared<vd::DoneFlags>(3);
  vd::Worker w([](const vd::JobTicket&) { throw Exception("boom"); }, vd::JobTicket::issue(12, 2),
               flags);
  // run() is called directly, so it works on the test's own thread. The exception must not leave
  // it, and the flag must be set even so, or a caller waiting for this share would wait for ever.
  w.run();
  EXPECT_TRUE(flags->isSet(2));
  EXPECT_FALSE(flags->isSet(1));
  EXPECT_FALSE(flags->workersDone());
  flags->set(1);
  // Share 0 was never flagged, yet the workers count as done: it is the caller's own share, and
  // only shares 1 and 2 are waited for.
  EXPECT_TRUE(flags->workersDone());
}

}  // namespace
