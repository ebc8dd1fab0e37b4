// Rebuilding the services after a reload: a configuration error keeps the
// previous ones; a missing spool directory leaves no store; a replaced
// object stays valid for whoever still holds it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "config/Config.h"
#include "daemon/Services.h"
#include "protocol/Accounts.h"
#include "protocol/Services.h"
#include "protocol/WriterQueues.h"
#include "runtime/Log.h"
#include "store/Store.h"
#include "TestSupport.h"

namespace vd {
namespace {

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vd-services-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::mkdir((dir_ + "/log").c_str(), 0700);
    // The stream is a temporary that closes with the statement, so the file is complete before
    // config.load reads it. The no-spool directory is never made, which is what leaves the
    // services without a store.
    std::ofstream(dir_ + "/config") << "logDir = " << dir_ << "/log\n"
                                    << "spoolDir = " << dir_ << "/no-spool\n"
                                    << "logLevel = 5\n";
    ::setenv("VIDivovadConfig", (dir_ + "/config").c_str(), 1);
    config.load("");
    logFile_ = std::tmpfile();
    log.startToStream(logFile_);
  }
  void TearDown() override {
    // config outlives the test: an error left set would keep the next test's rebuild from
    // replacing anything.
    config.clearError();
    vdtest::removeTree(dir_);
  }
  std::string logText() {
    std::fflush(logFile_);
    // Writing and reading share one stream, which needs the flush and the rewind in between; the
    // loop then reads from the start to the end.
    std::rewind(logFile_);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, logFile_)) > 0) text.append(buf, n);
    return text;
  }
  std::string dir_;
  FILE* logFile_ = nullptr;
};

TEST_F(Rebuild, BuildsQueuesAndAccountsButNoStoreWithoutSpool) {
  services::setStore(nullptr);
  rebuildServices();
  ASSERT_TRUE(services::writerQueues());
  EXPECT_EQ(services::writerQueues()->numOfQueues(), config.writerCount);
  ASSERT_TRUE(services::accounts());
  EXPECT_EQ(services::accounts()->path(), dir_ + "/accounts");
  EXPECT_FALSE(services::store());
  const std::string text = logText();
  EXPECT_NE(text.find("numOfQueues = " + std::to_string(config.writerCount)), std::string::npos) << text;
  EXPECT_NE(text.find("CD-writer used: \""), std::string::npos) << text;
  EXPECT_NE(text.find(" L1 spoolDir does not exist"), std::string::npos) << text;
}

TEST_F(Rebuild, ConfigurationErrorKeepsThePreviousServices) {
  rebuildServices();
  // These copies of the shared pointers keep the old objects alive for the comparisons below.
  auto queues = services::writerQueues();
  auto accounts = services::accounts();
  ASSERT_TRUE(queues && accounts);
  config.setError(100, "broken", "");
  rebuildServices();
  EXPECT_EQ(services::writerQueues(), queues);
  EXPECT_EQ(services::accounts(), accounts);
  config.clearError();
  rebuildServices();
  // The held pointer keeps the old object's address in use, so a new object cannot have the same
  // one and the comparison is reliable.
  EXPECT_NE(services::accounts(), accounts);
  // The old object is still whole for its holder.
  EXPECT_EQ(accounts->path(), dir_ + "/accounts");
  // The services have let go of the old object: this test is its last holder.
  EXPECT_EQ(accounts.use_count(), 1);
}

}  // namespace
}  // namespace vd
