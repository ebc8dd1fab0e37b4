// The queues keep naming the drives they were built for when a later
// reload re-sorts the writer table but ends with a configuration error
// (which keeps the queues of the last good reload).
#include <gtest/gtest.h>

#include "config/Config.h"
#include "protocol/WriterQueues.h"
#include "runtime/Thread.h"
#include "status/WriterStatus.h"

namespace {

class SilentHandler : public vd::QueueClient {
 public:
  int connectionNumber() const override { return 1; }
  void sendMessage(const std::string&, const std::string&) override {}
  bool isOffline() const override { return false; }
  void sendWriterStatusReport() override {}
  bool inputReady(int) override { return false; }
  bool filterCancel(bool) override { return false; }
};

vd::WriterEntry entry(const std::string& device, const std::string& model,
                      std::array<int, vd::kMediumTypes> speeds) {
  vd::WriterEntry e;
  e.device = device;
  e.keyPrefix = "device." + model + "-1";
  e.description = model;
  e.maxSpeeds = speeds;
  return e;
}

class WriterIdentityTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 0; i < 3; ++i) {
      vd::writerStatus(i).activity = vd::kFree;
      vd::writerStatus(i).holderThread = 0;
    }
  }
};

TEST_F(WriterIdentityTest, DvdJobReservesTheDvdWriterAfterTheTableWasResorted) {
  const vd::WriterEntry dvd = entry("0,1,0", "DVDWRITER", {40, 40, 24, 16, 16, 8, 16, 8});
  const vd::WriterEntry reader = entry("0,2,0", "DVD-ROM", {48, 0, 0, 16, 0, 0, 0, 0});
  const vd::WriterEntry cd = entry("0,0,0", "CDWRITER", {48, 48, 24, 0, 0, 0, 0, 0});
  vd::Config cfg;
  // the table of the last good reload: the reader had not been found then
  cfg.writers[0] = dvd;
  cfg.writers[1] = cd;
  cfg.writerCount = 2;
  vd::WriterQueues queues(cfg);
  // a later reload finds the reader, sorts it first and ends with an error
  cfg.writers[0] = reader;
  cfg.writers[1] = dvd;
  cfg.writers[2] = cd;
  cfg.writerCount = 3;

  struct Case {
    const char* medium;
    int expected;  // index in the table as it is now
  } cases[] = {{"DVD+R", 1}, {"CD-R", 1}, {"CD-RW", 1}};
  // CD-R: the DVD writer heads the list of the old table, so it is taken
  // first; what matters is that it is never the reader at index 0.
  for (const Case& c : cases) {
    SilentHandler h;
    vd::JobTicket ticket;
    ticket.key = 100;
    queues.enqueue(ticket.key, c.medium, 1);
    vd::DriveLease lease = vd::reserveDevice(queues, h, ticket, nullptr, 1);
    const int index = lease.index();
    EXPECT_EQ(index, c.expected) << c.medium;
    EXPECT_EQ(vd::writerStatus(c.expected).activity.load(), vd::kReserved) << c.medium;
    EXPECT_EQ(vd::writerStatus(0).activity.load(), vd::kFree) << c.medium;  // the reader
    queues.remove(100);
    TearDown();
  }
  // the CD writer's queue still leads to the CD writer at its new place
  EXPECT_EQ(queues.writerIndexOf(1), 2);
  // a drive that is gone is no writer any more
  cfg.writers[2] = reader;
  cfg.writerCount = 1;
  EXPECT_EQ(queues.writerIndexOf(1), -1);
}

}  // namespace
