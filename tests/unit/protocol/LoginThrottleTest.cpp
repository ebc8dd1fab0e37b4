// The delay of failed logins per client address.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/Accounts.h"

namespace vd {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

TEST(LoginThrottle, DelayDoublesPerFailureUpToTheCap) {
  LoginThrottle t(10ms, 80ms, 1h);
  EXPECT_EQ(t.delayFor("10.0.0.1"), Clock::duration::zero());
  // Each failure doubles the 10ms of the first: the fourth reaches 80ms exactly, and the fifth,
  // which would be 160ms, is held at the cap.
  const std::chrono::milliseconds expected[] = {10ms, 20ms, 40ms, 80ms, 80ms, 80ms};
  for (auto want : expected) {
    t.failed("10.0.0.1");
    EXPECT_EQ(t.delayFor("10.0.0.1"), Clock::duration(want));
  }
  for (int i = 0; i < 100; ++i) t.failed("10.0.0.1");  // no overflow far beyond the cap
  EXPECT_EQ(t.delayFor("10.0.0.1"), Clock::duration(80ms));
  EXPECT_EQ(t.delayFor("10.0.0.2"), Clock::duration::zero()) << "per address";
}

TEST(LoginThrottle, AnAddressWithoutFailuresNeverWaits) {
  LoginThrottle t(2s, 16s, 1h);
  t.failed("10.0.0.1");
  const auto start = Clock::now();
  // The other address would have to wait 2s, so a single delay charged to the wrong address breaks
  // the 500ms bound.
  for (int i = 0; i < 5; ++i) t.wait("10.0.0.2");
  EXPECT_LT(Clock::now() - start, 500ms);
}

TEST(LoginThrottle, TheNextAttemptWaitsForItsTurn) {
  LoginThrottle t(200ms, 1s, 1h);
  t.failed("10.0.0.1");
  const auto start = Clock::now();
  t.wait("10.0.0.1");
  // 10ms less than the delay, to allow for timer inaccuracy.
  EXPECT_GE(Clock::now() - start, 190ms);
}

// Many connections of one address get their turns one after the other,
// while another address is answered at once in the meantime.
TEST(LoginThrottle, ParallelConnectionsOfOneAddressAreSpacedOut) {
  LoginThrottle t(100ms, 100ms, 1h);
  t.failed("10.0.0.1");
  const auto start = Clock::now();
  // Sized beforehand, so the references held by the threads stay valid. Each thread writes its own
  // element, read only after the join.
  std::vector<Clock::time_point> woke(4);
  std::vector<std::thread> threads;
  for (auto& w : woke)
    threads.emplace_back([&t, &w] {
      t.wait("10.0.0.1");
      w = Clock::now();
    });
  std::this_thread::sleep_for(20ms);
  const auto other = Clock::now();
  t.wait("10.0.0.2");
  EXPECT_LT(Clock::now() - other, 50ms) << "another client was held up";
  for (auto& th : threads) th.join();
  // Threads may get their turns in any order. Sorted, the wake times should lie near 100, 200, 300
  // and 400ms.
  std::sort(woke.begin(), woke.end());
  EXPECT_GE(woke[0] - start, 90ms);
  for (size_t i = 1; i < woke.size(); ++i) EXPECT_GE(woke[i] - woke[i - 1], 90ms) << i;
}

TEST(LoginThrottle, AQuietAddressStartsAfresh) {
  LoginThrottle t(50ms, 1s, 100ms);
  t.failed("10.0.0.1");
  t.failed("10.0.0.1");
  EXPECT_EQ(t.delayFor("10.0.0.1"), Clock::duration(100ms));
  // Longer than the 100ms delay and the 100ms quiet time together.
  std::this_thread::sleep_for(250ms);
  const auto start = Clock::now();
  t.wait("10.0.0.1");
  EXPECT_LT(Clock::now() - start, 40ms);
  t.failed("10.0.0.1");
  EXPECT_EQ(t.delayFor("10.0.0.1"), Clock::duration(50ms)) << "counting starts again at one";
}

}  // namespace
}  // namespace vd
