// The delay of failed logins per client address and account, and the cap
// on attempts under way at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Accounts.h"
#include "runtime/Exception.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// The refusal text of an admission, "" when it was admitted.
std::string refusal(LoginThrottle& t, const std::string& address, const std::string& account,
                    Clock::time_point now) {
  try {
    t.admit(address, account, now);
  } catch (const Exception& e) {
    return e.message();
  }
  return "";
}

TEST(LoginThrottle, DelayDoublesPerFailureUpToTheCap) {
  LoginThrottle t(10ms, 80ms, 1h);
  EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration::zero());
  const std::chrono::milliseconds expected[] = {10ms, 20ms, 40ms, 80ms, 80ms, 80ms};
  for (auto want : expected) {
    t.failed("10.0.0.1", "bob");
    EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration(want));
  }
  for (int i = 0; i < 100; ++i) t.failed("10.0.0.1", "bob");  // no overflow far beyond the cap
  EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration(80ms));
  EXPECT_EQ(t.delayFor("10.0.0.2", "bob"), Clock::duration::zero()) << "per address";
  EXPECT_EQ(t.delayFor("10.0.0.1", "alice"), Clock::duration::zero()) << "per account";
  EXPECT_EQ(t.delayFor("10.0.0.1", ""), Clock::duration::zero());
}

// The turns one key is given, on explicit clock readings.
TEST(LoginThrottle, TurnsOfAKeyAreSpacedAndOtherKeysGoAtOnce) {
  LoginThrottle t(1s, 1s, 1h, 10);
  const Clock::time_point t0 = Clock::now();
  t.failed("10.0.0.1", "bob", t0);
  std::vector<LoginThrottle::Attempt> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(t.admit("10.0.0.1", "bob", t0));
    EXPECT_EQ(held.back().turn(), t0 + std::chrono::seconds(i + 1)) << i;
  }
  // Neither another account of the address nor the account from another
  // address is held up by them.
  EXPECT_EQ(t.admit("10.0.0.1", "alice", t0).turn(), t0);
  EXPECT_EQ(t.admit("10.0.0.2", "bob", t0).turn(), t0);
}

// A failure recorded while turns are reserved never hands a newcomer a
// turn earlier than the last reserved one (with the delay at its cap the
// failure's own spacing would end before the reserved turns do).
TEST(LoginThrottle, AFailureMeanwhileKeepsTheReservedTurns) {
  LoginThrottle t(1s, 1s, 1h, 3);
  const Clock::time_point t0 = Clock::now();
  t.failed("10.0.0.1", "bob", t0);
  auto first = std::make_unique<LoginThrottle::Attempt>(t.admit("10.0.0.1", "bob", t0));
  LoginThrottle::Attempt second = t.admit("10.0.0.1", "bob", t0);
  ASSERT_EQ(first->turn(), t0 + 1s);
  ASSERT_EQ(second.turn(), t0 + 2s);
  // The first one is checked at its turn and fails.
  first->failed(t0 + 1s);
  first.reset();
  LoginThrottle::Attempt third = t.admit("10.0.0.1", "bob", t0 + 1s);
  EXPECT_GE(third.turn(), second.turn() + 1s) << "a newcomer overtook a reserved turn";
}

TEST(LoginThrottle, AttemptsBeyondTheCapAreRefusedWithTheTimeToWait) {
  LoginThrottle t(4s, 16s, 1h, 2);
  const Clock::time_point t0 = Clock::now();
  t.failed("10.0.0.1", "bob", t0);
  LoginThrottle::Attempt a = t.admit("10.0.0.1", "bob", t0);  // turn t0+4s
  {
    LoginThrottle::Attempt b = t.admit("10.0.0.1", "bob", t0);  // turn t0+8s, next t0+12s
    EXPECT_EQ(refusal(t, "10.0.0.1", "bob", t0),
              "Too many login attempts at once; try again in 12 seconds");
    EXPECT_EQ(refusal(t, "10.0.0.1", "bob", t0 + 11500ms),
              "Too many login attempts at once; try again in 1 second");
    EXPECT_EQ(refusal(t, "10.0.0.1", "bob", t0 + 20s),
              "Too many login attempts at once; try again in 1 second")
        << "at least one second, also when the turns are through";
    // Refusals reserve nothing and leave other keys alone.
    EXPECT_EQ(refusal(t, "10.0.0.1", "alice", t0), "");
    EXPECT_EQ(refusal(t, "10.0.0.2", "bob", t0), "");
  }
  // One place is free again: the next attempt queues behind the reserved
  // turns, not behind the refused ones.
  EXPECT_EQ(t.admit("10.0.0.1", "bob", t0 + 1s).turn(), t0 + 12s);
}

TEST(LoginThrottle, TheCapHoldsWithoutFailuresToo) {
  LoginThrottle t(1s, 16s, 1h, 2);
  const Clock::time_point t0 = Clock::now();
  LoginThrottle::Attempt a = t.admit("10.0.0.1", "bob", t0);
  LoginThrottle::Attempt b = t.admit("10.0.0.1", "bob", t0);
  EXPECT_EQ(a.turn(), t0);
  EXPECT_EQ(b.turn(), t0);
  EXPECT_EQ(refusal(t, "10.0.0.1", "bob", t0),
            "Too many login attempts at once; try again in 1 second");
}

TEST(LoginThrottle, ASuccessStartsTheKeyAfresh) {
  LoginThrottle t(1s, 16s, 1h);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 4; ++i) t.failed("10.0.0.1", "bob", t0);
  t.failed("10.0.0.1", "alice", t0);
  {
    LoginThrottle::Attempt a = t.admit("10.0.0.1", "bob", t0);
    EXPECT_EQ(a.turn(), t0 + 8s);
    a.succeeded();
  }
  EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration::zero());
  EXPECT_EQ(t.admit("10.0.0.1", "bob", t0 + 8s).turn(), t0 + 8s) << "no reserved turn is left";
  EXPECT_EQ(t.delayFor("10.0.0.1", "alice"), Clock::duration(1s)) << "only that account starts afresh";
}

TEST(LoginThrottle, AQuietKeyStartsAfresh) {
  LoginThrottle t(50ms, 1s, 100ms);
  const Clock::time_point t0 = Clock::now();
  t.failed("10.0.0.1", "bob", t0);
  t.failed("10.0.0.1", "bob", t0);
  EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration(100ms));
  EXPECT_EQ(t.admit("10.0.0.1", "bob", t0 + 250ms).turn(), t0 + 250ms);
  t.failed("10.0.0.1", "bob", t0 + 300ms);
  EXPECT_EQ(t.delayFor("10.0.0.1", "bob"), Clock::duration(50ms)) << "counting starts again at one";
}

TEST(LoginThrottle, BusyTextReadsBack) {
  struct Case {
    std::string text;
    std::optional<long long> seconds;
  } cases[] = {
      {LoginThrottle::busyText(12), 12},
      {LoginThrottle::busyText(1), 1},
      {"Too many login attempts at once; try again in 3 seconds", 3},
      {"Too many login attempts at once; try again in  seconds", std::nullopt},
      {"Too many login attempts at once; try again in 3 seconds!", std::nullopt},
      {"Too many login attempts at once; try again in 9999999999 seconds", std::nullopt},
      {"Invalid password.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(LoginThrottle::busySeconds(c.text), c.seconds) << c.text;
}

// In real time: parallel connections of one key sleep until their turns,
// while another key is answered at once in the meantime.
TEST(LoginThrottle, WaitersSleepUntilTheirTurns) {
  LoginThrottle t(100ms, 100ms, 1h, 4);
  const auto start = Clock::now();
  t.failed("10.0.0.1", "bob", start);
  std::vector<Clock::time_point> woke(4);
  std::vector<std::thread> threads;
  for (auto& w : woke)
    threads.emplace_back([&t, &w] {
      LoginThrottle::Attempt a = t.admit("10.0.0.1", "bob");
      a.wait();
      w = Clock::now();
    });
  std::this_thread::sleep_for(20ms);
  const auto other = Clock::now();
  t.admit("10.0.0.1", "alice").wait();
  t.admit("10.0.0.2", "bob").wait();
  EXPECT_LT(Clock::now() - other, 50ms) << "another key was held up";
  for (auto& th : threads) th.join();
  std::sort(woke.begin(), woke.end());
  EXPECT_GE(woke[0] - start, 90ms);
  for (size_t i = 1; i < woke.size(); ++i) EXPECT_GE(woke[i] - woke[i - 1], 90ms) << i;
}

}  // namespace
}  // namespace vd
