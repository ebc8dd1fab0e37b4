#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "protocol/JobTicket.h"
#include "protocol/WriterQueues.h"

namespace vd {
namespace {

const std::array<int, kMediumTypes> kCdWriter = {1, 40, 24, 0, 0, 0, 0, 0};

TEST(JobTicket, EveryTicketHasAKeyOfItsOwnFromAnyThread) {
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::vector<int>> keys(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&keys, t] {
      for (int i = 0; i < kEach; ++i) keys[static_cast<size_t>(t)].push_back(JobTicket::issue(t + 1, i % 10).key);
    });
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  for (const auto& k : keys)
    for (int key : k) {
      EXPECT_GT(key, 0);
      all.insert(key);
    }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(JobTicket, LabelIsConnectionTimesHundredPlusShare) {
  struct Case {
    int connection, share;
    JobTicket::Drive drive;
    int label;
  } cases[] = {
      {7, 0, JobTicket::Drive::writer, 700},
      {7, 3, JobTicket::Drive::writer, 703},
      {12, 9, JobTicket::Drive::writer, 1209},
      {4, 0, JobTicket::Drive::reader, 400},
  };
  for (const Case& c : cases) {
    const JobTicket t = JobTicket::issue(c.connection, c.share, c.drive);
    EXPECT_EQ(t.label(), c.label);
    EXPECT_EQ(t.connection, c.connection);
    EXPECT_EQ(t.share, c.share);
    EXPECT_EQ(t.forReader(), c.drive == JobTicket::Drive::reader);
  }
}

// Tickets that would once have met under one number stay apart in the
// queues: connection 1's burn share and connection 100's job, and the
// reader and the writer of one copy. Taking the turn of one leaves the
// others queued.
TEST(JobTicket, TicketsWithTheSameLabelOrConnectionKeepTheirOwnPlaces) {
  WriterQueues q(WriterSpeeds{kCdWriter, kCdWriter});
  const JobTicket share = JobTicket::issue(1, 0);
  const JobTicket blank = JobTicket::issue(100);
  const JobTicket reader = JobTicket::issue(100, 0, JobTicket::Drive::reader);
  ASSERT_EQ(share.label(), 100);
  for (const JobTicket* t : {&share, &blank, &reader}) q.enqueue(t->key, "CD-R", 1);
  EXPECT_EQ(q.rank(share.key), 0);
  EXPECT_EQ(q.rank(blank.key), 1);
  EXPECT_EQ(q.rank(reader.key), 2);
  EXPECT_EQ(q.take(share.key), 0);
  EXPECT_EQ(q.rank(share.key), 0);  // it keeps the queue it heads
  EXPECT_EQ(q.rank(blank.key), 0);  // and heads the other one now
  EXPECT_EQ(q.rank(reader.key), 1);
  q.remove(blank.key);
  EXPECT_EQ(q.rank(blank.key), Queue::kNotQueued);
  EXPECT_EQ(q.rank(share.key), 0);
  EXPECT_EQ(q.rank(reader.key), 0);
}

}  // namespace
}  // namespace vd
