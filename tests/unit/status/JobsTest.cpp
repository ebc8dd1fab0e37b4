/*
 * Exercises the registry that follows jobs from start to end, and the free functions that word
 * phases and rank queue entries. A test starts a job, changes it through the id it got back and
 * reads the outcome from a snapshot, which is handed the current time and leaves out finished jobs
 * that are too old or too many. Times are plain numbers chosen by the test, so expiry is checked
 * without waiting.
 */
#include <gtest/gtest.h>

#include <thread>

#include "status/Jobs.h"
#include "status/WriterStatus.h"

namespace {

using vd::JobPhase;
using vd::JobRecord;
using vd::JobsRegistry;

JobRecord job(const std::string& user) {
  JobRecord r;
  r.user = user;
  r.kind = "burn";
  return r;
}

TEST(JobsRegistryTest, EndOfAJobIsCountedByItsResult) {
  struct Case {
    JobPhase result;
    long long done, failed, cancelled;
  } cases[] = {
      {JobPhase::kDone, 1, 0, 0},
      {JobPhase::kFailed, 0, 1, 0},
      {JobPhase::kCancelled, 0, 0, 1},
  };
  for (const Case& c : cases) {
    JobsRegistry r;
    int id = r.start(job("ann"), 1000);
    r.holdWriter(id, 2);
    r.finish(id, c.result, "why", 1010);
    r.finish(id, JobPhase::kDone, "again", 1020);  // a second end changes nothing
    EXPECT_EQ(r.jobsDone.load(), c.done) << vd::phaseName(c.result);
    EXPECT_EQ(r.jobsFailed.load(), c.failed) << vd::phaseName(c.result);
    EXPECT_EQ(r.jobsCancelled.load(), c.cancelled) << vd::phaseName(c.result);
    auto s = r.snapshot(1030);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].phase, c.result);
    EXPECT_EQ(s[0].reason, "why");
    EXPECT_EQ(s[0].end, 1010);
    // Writer 2 was not released by hand: the end of the job empties held, while used keeps the
    // history.
    EXPECT_TRUE(s[0].held.empty());
    EXPECT_EQ(s[0].used, std::vector<int>{2});
  }
}

TEST(JobsRegistryTest, WritersHeldAndUsed) {
  JobsRegistry r;
  int id = r.start(job("bob"), 5);
  r.holdWriter(id, 1);
  r.holdWriter(id, 3);
  // Holding writer 1 twice counts once: a single release takes it out of held, and used lists it
  // one time.
  r.holdWriter(id, 1);
  r.releaseWriter(id, 1);
  r.addQueueId(id, 700);
  r.addQueueId(id, 700);
  r.addWritten(id, 2048);
  auto s = r.snapshot(6);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].held, std::vector<int>{3});
  EXPECT_EQ(s[0].used, (std::vector<int>{1, 3}));
  EXPECT_EQ(s[0].queueIds, std::vector<int>{700});
  EXPECT_EQ(s[0].writtenBytes, 2048);
  EXPECT_EQ(r.bytesWritten.load(), 2048);
  // a phase set after the end does not overwrite the result
  r.finish(id, JobPhase::kFailed, "x", 7);
  r.setPhase(id, JobPhase::kWriting);
  EXPECT_EQ(r.snapshot(8)[0].phase, JobPhase::kFailed);
}

TEST(JobsRegistryTest, FinishedJobsStayForHalfAnHourAndAtMostFifty) {
  JobsRegistry r;
  int running = r.start(job("runs"), 0);
  int old = r.start(job("old"), 0);
  r.finish(old, JobPhase::kFailed, "disc full", 100);
  // Age runs from the end time 100, not from the start at 0: at exactly kKeepSeconds the job is
  // still listed, one second later it is gone.
  EXPECT_EQ(r.snapshot(100 + JobsRegistry::kKeepSeconds).size(), 2u);
  auto later = r.snapshot(101 + JobsRegistry::kKeepSeconds);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].id, running);  // a running job is never dropped

  std::vector<int> ids;
  // Five more than the limit finish, all at time 200, so age cannot separate them and the first
  // five started, ids[0] to ids[4], drop out. The running job comes on top of the limit.
  for (int i = 0; i < JobsRegistry::kKeepFinished + 5; ++i) {
    int id = r.start(job(std::string("u").append(std::to_string(i))), 200);
    r.finish(id, JobPhase::kDone, "", 200);
    ids.push_back(id);
  }
  auto s = r.snapshot(201);
  ASSERT_EQ(static_cast<int>(s.size()), JobsRegistry::kKeepFinished + 1);
  EXPECT_EQ(s[0].id, running);
  EXPECT_EQ(s[1].id, ids[5]);  // the five oldest finished went
  EXPECT_EQ(s.back().id, ids.back());
}

TEST(JobsRegistryTest, PhaseWordsAndWriterActivities) {
  struct Case {
    int activity;
    JobPhase phase;
    const char* word;
  } cases[] = {
      {vd::kFree, JobPhase::kPreparing, "preparing"},
      {vd::kReserved, JobPhase::kWaitingForMedium, "waiting for medium"},
      {vd::kBlanking, JobPhase::kBlanking, "blanking"},
      {vd::kCreatingImage, JobPhase::kCreatingImage, "creating image"},
      {vd::kWriting, JobPhase::kWriting, "writing"},
      {vd::kFixating, JobPhase::kFixating, "fixating"},
      {vd::kVerifying, JobPhase::kVerifying, "verifying"},
      {vd::kReading, JobPhase::kReading, "reading"},
      {42, JobPhase::kPreparing, "preparing"},
  };
  // The value 42 matches no other row and falls back to preparing, the same phase as a free
  // writer.
  for (const Case& c : cases) {
    EXPECT_EQ(vd::phaseOfActivity(c.activity), c.phase) << c.activity;
    EXPECT_STREQ(vd::phaseName(vd::phaseOfActivity(c.activity)), c.word);
  }
  EXPECT_STREQ(vd::phaseName(JobPhase::kQueued), "queued");
  EXPECT_TRUE(vd::isFinished(JobPhase::kCancelled));
  EXPECT_FALSE(vd::isFinished(JobPhase::kFixating));
}

TEST(JobsRegistryTest, RankIsTheBestPlaceOfAnyOfTheJobsIds) {
  // Places count from 0 within each queue and the lowest one wins: 300 is third in the first queue
  // but first in the last, hence 0, while 200 and 201 are both second, hence 1. An id in no queue,
  // or an empty list of ids, gives -1.
  const std::vector<std::vector<int>> queues{{100, 200, 300}, {}, {300, 201}};
  struct Case {
    std::vector<int> ids;
    int rank;
  } cases[] = {
      {{100}, 0}, {{200}, 1}, {{300}, 0}, {{200, 201}, 1}, {{201}, 1}, {{999}, -1}, {{}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::queueRank(queues, c.ids), c.rank);
}

TEST(JobsRegistryTest, ManyThreadsChangeTheRegistryWhileItIsRead) {
  JobsRegistry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 200; ++i) {
        int id = r.start(job(std::string("t").append(std::to_string(t))), 10);
        r.holdWriter(id, t);
        r.setTool(id, "cdrecord");
        r.finish(id, i % 2 ? JobPhase::kDone : JobPhase::kFailed, "r", 10);
      }
    });
  for (int i = 0; i < 200; ++i) (void)r.snapshot(10);
  for (auto& t : threads) t.join();
  // Four threads with 200 jobs each make 800 ends, half done and half failed; a lost update would
  // show as a smaller sum.
  EXPECT_EQ(r.jobsDone.load() + r.jobsFailed.load(), 800);
  // The jobs ended at 10 and are read at 10, so the limit on their number does the trimming, not
  // their age.
  EXPECT_EQ(static_cast<int>(r.snapshot(10).size()), JobsRegistry::kKeepFinished);
}

}  // namespace
