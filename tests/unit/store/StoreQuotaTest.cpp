// Session slots per account and per client address: one asker cannot take
// every slot, a refusal comes at once (never a wait in the queue behind the
// asker's own sessions), and a closed session gives its place back.
#include <unistd.h>

#include <thread>

#include "SpoolFixture.h"
#include "runtime/Exception.h"
#include "TestSupport.h"

namespace vdtest {
namespace {

using vdtest::errorOf;
using Asker = vd::Store::Asker;

class StoreQuotaTest : public SpoolTest {};

TEST_F(StoreQuotaTest, QuotasPerAccountAndAddress) {
  struct Case {
    const char* name;
    int perUser, perAddress;
    Asker held, asker;  // a slot already held, and the next request
    std::string want;   // "" when the request gets its slot
  } cases[] = {
      {"same account elsewhere", 1, 0, {"alice", "10.0.0.1"}, {"alice", "10.0.0.2"},
       "1 sessions (the maximum) are open for alice"},
      {"other account, same address", 1, 0, {"alice", "10.0.0.1"}, {"bob", "10.0.0.1"}, ""},
      {"same address, anonymous", 0, 1, {"", "10.0.0.1"}, {"", "10.0.0.1"},
       "1 sessions (the maximum) are open for 10.0.0.1"},
      {"same address, another account", 0, 1, {"alice", "10.0.0.1"}, {"bob", "10.0.0.1"},
       "1 sessions (the maximum) are open for 10.0.0.1"},
      {"anonymous askers share no account", 1, 0, {"", "10.0.0.1"}, {"", "10.0.0.2"}, ""},
      {"no quotas", 0, 0, {"alice", "10.0.0.1"}, {"alice", "10.0.0.1"}, ""},
      {"quota not reached", 2, 2, {"alice", "10.0.0.1"}, {"alice", "10.0.0.1"}, ""},
  };
  for (const Case& c : cases) {
    setInt("maxOpenSessions", 3);
    setInt("maxSessionsPerUser", c.perUser);
    setInt("maxSessionsPerAddress", c.perAddress);
    auto store = makeStore();
    FakeClient a(1), b(2);
    auto first = store->createSession(a, "u", "first", true, c.held);
    std::unique_ptr<vd::Session> second;
    std::string got = errorOf([&] { second = store->createSession(b, "u", "second", true, c.asker); });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(store->openSessions(), c.want.empty() ? 2 : 1) << c.name;
    EXPECT_EQ(store->sessionQueue().rank(2), c.want.empty() ? 1 : vd::Queue::kNotQueued) << c.name;
  }
}

TEST_F(StoreQuotaTest, AClosedSessionGivesItsQuotaBack) {
  setInt("maxOpenSessions", 3);
  setInt("maxSessionsPerAddress", 2);
  auto store = makeStore();
  FakeClient a(1), b(2), c(3);
  const Asker here{"", "10.0.0.1"};
  auto sa = store->createSession(a, "u", "a", true, here);
  auto sb = store->createSession(b, "u", "b", true, here);
  EXPECT_EQ(errorOf([&] { store->createSession(c, "u", "c", true, here); }),
            "2 sessions (the maximum) are open for 10.0.0.1");
  EXPECT_TRUE(c.messages().empty());  // no rank hints: it never waited
  sa.reset();
  std::unique_ptr<vd::Session> sc;
  EXPECT_EQ(errorOf([&] { sc = store->createSession(c, "u", "c", true, here); }), "");
  EXPECT_NE(sc, nullptr);
}

// Two requests of one address that both waited for a slot while the
// address held none: when their turns come, only one of them gets a slot.
TEST_F(StoreQuotaTest, WaitersAreCheckedAgainWhenTheirTurnComes) {
  setInt("maxOpenSessions", 2);
  setInt("maxSessionsPerAddress", 1);
  auto store = makeStore();
  FakeClient a(1), b(2), c(3), d(4);
  auto sa = store->createSession(a, "u", "a", true, Asker{"", "10.0.0.8"});
  auto sb = store->createSession(b, "u", "b", true, Asker{"", "10.0.0.9"});
  std::unique_ptr<vd::Session> sc, sd;
  std::string gotC = "unset", gotD = "unset";
  std::thread waitC([&] { gotC = errorOf([&] { sc = store->createSession(c, "u", "c", true, Asker{"", "10.0.0.1"}); }); });
  std::thread waitD([&] { gotD = errorOf([&] { sd = store->createSession(d, "u", "d", true, Asker{"", "10.0.0.1"}); }); });
  for (int i = 0; i < 1000 && (store->sessionQueue().rank(3) == vd::Queue::kNotQueued ||
                               store->sessionQueue().rank(4) == vd::Queue::kNotQueued);
       ++i)
    ::usleep(2000);
  ASSERT_NE(store->sessionQueue().rank(4), vd::Queue::kNotQueued);
  sa.reset();
  sb.reset();
  waitC.join();
  waitD.join();
  const std::string refused = "1 sessions (the maximum) are open for 10.0.0.1";
  EXPECT_TRUE((gotC.empty() && gotD == refused) || (gotD.empty() && gotC == refused))
      << gotC << " / " << gotD;
  EXPECT_EQ(store->openSessions(), 1);
}

}  // namespace
}  // namespace vdtest
