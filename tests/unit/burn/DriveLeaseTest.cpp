#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "burn/BurnContext.h"
#include "burn/DriveLease.h"
#include "burn/DriverUtil.h"
#include "burn/ToolArgs.h"
#include "config/Config.h"
#include "runtime/Exception.h"
#include "status/WriterStatus.h"
#include "BurnTestSupport.h"
#include "TestSupport.h"

namespace vd {
namespace {

using vdtest::errorOf;

class DriveLeaseTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 0; i < kMaxWriters; ++i) {
      writerStatus(i).activity = kFree;
      writerStatus(i).holderThread = 0;
      writerStatus(i).holder = nullptr;
    }
  }
  static bool isFree(int index) {
    return writerStatus(index).activity.load() == kFree && writerStatus(index).holderThread.load() == 0;
  }
};

TEST_F(DriveLeaseTest, HoldsTheRecordWhileItLives) {
  auto* holder = reinterpret_cast<Server*>(0x1000);
  {
    DriveLease lease(3, holder, 12345, 77);
    EXPECT_TRUE(lease.held());
    EXPECT_EQ(lease.index(), 3);
    EXPECT_EQ(&lease.status(), &writerStatus(3));
    EXPECT_EQ(writerStatus(3).activity.load(), kReserved);
    EXPECT_EQ(writerStatus(3).holder.load(), holder);
    EXPECT_EQ(writerStatus(3).holderThread.load(), 77);
    EXPECT_EQ(writerStatus(3).reservedUntil.load(), 12345);
    writerStatus(3).activity = kWriting;  // a driver at work
  }
  EXPECT_TRUE(isFree(3));
}

// However the scope of a job ends, the drive is free afterwards.
TEST_F(DriveLeaseTest, EveryWayOutGivesTheDriveBack) {
  struct Case {
    const char* name;
    std::function<void(int index)> job;
    std::string error;
  } cases[] = {
      {"normal end", [](int i) { DriveLease lease(i, nullptr, 0, 5); }, ""},
      {"exception",
       [](int i) {
         DriveLease lease(i, nullptr, 0, 5);
         writerStatus(i).activity = kWriting;
         throw Exception("tool failed");
       },
       "tool failed"},
      {"early return",
       [](int i) {
         DriveLease lease(i, nullptr, 0, 5);
         if (lease.held()) return;
         ADD_FAILURE() << "not reached";
       },
       ""},
      {"released early, then the scope ends",
       [](int i) {
         DriveLease lease(i, nullptr, 0, 5);
         lease.release();
         EXPECT_FALSE(lease.held());
         EXPECT_EQ(writerStatus(i).activity.load(), kFree);
         writerStatus(i).activity = kReserved;  // somebody else's now
         writerStatus(i).holderThread = 9;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { c.job(4); }), c.error);
    if (std::string(c.name).rfind("released early", 0) == 0) {
      // the second release touched nothing it no longer owned
      EXPECT_EQ(writerStatus(4).activity.load(), kReserved);
      EXPECT_EQ(writerStatus(4).holderThread.load(), 9);
      TearDown();
    }
    EXPECT_TRUE(isFree(4));
  }
}

TEST_F(DriveLeaseTest, MovingHandsOverTheHoldOnce) {
  DriveLease outer;
  EXPECT_FALSE(outer.held());
  EXPECT_EQ(errorOf([&] { outer.status(); }), "Internal error: Has no writer");
  {
    DriveLease inner(2, nullptr, 0, 5);
    outer = std::move(inner);
    EXPECT_FALSE(inner.held());
  }
  // the moved-from lease ended without giving the drive back
  EXPECT_EQ(writerStatus(2).activity.load(), kReserved);
  DriveLease other(6, nullptr, 0, 5);
  outer = std::move(other);  // the drive held before goes back now
  EXPECT_TRUE(isFree(2));
  EXPECT_EQ(outer.index(), 6);
  DriveLease moved(std::move(outer));
  EXPECT_EQ(moved.index(), 6);
  moved.release();
  EXPECT_TRUE(isFree(6));
}

TEST_F(DriveLeaseTest, IndexOutsideTheTableIsNoDrive) {
  for (int index : {-1, kMaxWriters}) {
    EXPECT_EQ(errorOf([&] { DriveLease lease(index, nullptr, 0, 5); }),
              "Internal error: Has no writer")
        << index;
  }
}

// The drivers take their drives from the context, whatever thread runs
// them: a lease taken on one thread serves a driver on another, and a
// record that merely names the calling thread serves none.
TEST_F(DriveLeaseTest, DriversFindTheirDrivesInTheContextOnly) {
  Config cfg;
  cfg.addDefaultItems();
  cfg.writerCount = 3;
  cfg.writers[1].device = "1,1,0";
  cfg.writers[2].device = "1,2,0";
  cfg.writers[2].writerRawDevice = "/dev/sr2";
  test::RecordingChannel channel;
  JobOptions options;
  BurnContext ctx(channel, options, cfg);

  // nothing leased: no writer, no reader, though the thread is named
  writerStatus(1).holderThread = 42;
  EXPECT_EQ(errorOf([&] { driver::heldWriter(ctx); }), "Internal error: Has no writer");
  EXPECT_EQ(errorOf([&] { driver::heldReader(ctx); }), "Internal error: Has no reader");
  TearDown();

  DriveLease writer(1, nullptr, 0, 0), reader(2, nullptr, 0, 0);
  ctx.writer = &writer;
  ctx.reader = &reader;
  int writerIndex = -1, readerIndex = -1;
  ToolArgs copy;
  std::thread other([&] {
    writerIndex = driver::heldWriter(ctx).index;
    readerIndex = driver::heldReader(ctx);
    copy = cdrdaoCopyArgs(ctx, driver::heldWriter(ctx));
  });
  other.join();
  EXPECT_EQ(writerIndex, 1);
  EXPECT_EQ(readerIndex, 2);
  ASSERT_GE(copy.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(copy.end() - 4, copy.end()),
            (std::vector<std::string>{"--source-device", "1,2,0", "--device", "1,1,0"}));

  // a lease that has ended is no drive any more
  writer.release();
  EXPECT_EQ(errorOf([&] { driver::heldWriter(ctx); }), "Internal error: Has no writer");
}

}  // namespace
}  // namespace vd
