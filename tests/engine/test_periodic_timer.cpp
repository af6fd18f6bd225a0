// PeriodicTimer on the real I/O service with short intervals.
#include "app/CZuvApp.h"
#include "base/ThreadCheck.h"
#include "engine/PeriodicTimer.h"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::microseconds>(b - a).count() / 1000;
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  auto end = Clock::now() + milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= end) return false;
    g_ioService.restart();
    g_ioService.run_one_for(milliseconds(20));
  }
  return true;
}

void RunFor(int ms) {
  g_ioService.restart();
  g_ioService.run_for(milliseconds(ms));
}

class PeriodicTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_ioService.restart(); }
  void TearDown() override {
    // Drain what the test left (cancelled waits complete with an error).
    g_ioService.restart();
    g_ioService.poll();
  }

  // This thread runs the I/O service: it is the I/O thread
  // (base/ThreadCheck.h).
  ThreadRoleScope ioThread{ThreadRole::kIo};
};

// Every tick comes at least one interval after the previous task ended; a
// second pending wait would show up as two ticks close together. And the
// ticks keep to their interval: the median gap stays below one and a
// half intervals (the median, so that one late wake-up on a busy machine
// does not count).
void ExpectSpacedTicks(const std::vector<Clock::time_point>& ticks, Clock::time_point started, int intervalMs) {
  ASSERT_FALSE(ticks.empty());
  std::vector<long long> gaps = {MsBetween(started, ticks[0])};
  for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back(MsBetween(ticks[i - 1], ticks[i]));
  for (size_t i = 0; i < gaps.size(); ++i) EXPECT_GE(gaps[i], intervalMs) << "tick " << i;
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[gaps.size() / 2], intervalMs * 3 / 2) << "median gap of " << gaps.size();
}

TEST_F(PeriodicTimerTest, TicksEveryIntervalAfterStart) {
  std::vector<Clock::time_point> ticks;
  PeriodicTimer timer(60, [&] { ticks.push_back(Clock::now()); });
  EXPECT_FALSE(timer.IsRunning());
  auto started = Clock::now();
  timer.Start();
  EXPECT_TRUE(timer.IsRunning());
  ASSERT_TRUE(RunUntil([&] { return ticks.size() >= 5; }));
  timer.Stop();
  ExpectSpacedTicks(ticks, started, 60);
}

TEST_F(PeriodicTimerTest, RestartFromInsideTheTaskLeavesOneWait) {
  std::vector<Clock::time_point> ticks;
  std::unique_ptr<PeriodicTimer> timer;
  timer = std::make_unique<PeriodicTimer>(60, [&] {
    ticks.push_back(Clock::now());
    timer->Start();
  });
  auto started = Clock::now();
  timer->Start();
  ASSERT_TRUE(RunUntil([&] { return ticks.size() >= 8; }));
  ExpectSpacedTicks(ticks, started, 60);
  // Once stopped, nothing is left pending that could tick again.
  size_t count = ticks.size();
  timer->Stop();
  RunFor(120);
  EXPECT_EQ(ticks.size(), count);
}

TEST_F(PeriodicTimerTest, StartOnARunningTimerRestartsThePeriod) {
  std::vector<Clock::time_point> ticks;
  PeriodicTimer timer(80, [&] { ticks.push_back(Clock::now()); });
  timer.Start();
  // 40 ms later, before the first tick, start it again.
  boost::asio::steady_timer later(g_ioService, milliseconds(40));
  Clock::time_point restarted;
  later.async_wait([&](const boost::system::error_code&) {
    restarted = Clock::now();
    timer.Start();
  });
  ASSERT_TRUE(RunUntil([&] { return ticks.size() >= 3; }));
  timer.Stop();
  ExpectSpacedTicks(ticks, restarted, 80);
}

TEST_F(PeriodicTimerTest, SetIntervalWhileStoppedOnlyStoresIt) {
  int ticks = 0;
  PeriodicTimer timer(10000, [&] { ++ticks; });
  timer.SetInterval(20);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(timer.Interval(), 20u);
  RunFor(80);
  EXPECT_EQ(ticks, 0);
  // The next Start uses the stored interval, not the 10 s of construction.
  auto started = Clock::now();
  timer.Start();
  ASSERT_TRUE(RunUntil([&] { return ticks >= 1; }, 5000));
  EXPECT_LT(MsBetween(started, Clock::now()), 5000);
  timer.Stop();
}

TEST_F(PeriodicTimerTest, SetIntervalWhileRunningRearmsFromNow) {
  int ticks = 0;
  PeriodicTimer timer(60000, [&] { ++ticks; });
  timer.Start();
  auto changed = Clock::now();
  timer.SetInterval(20);
  ASSERT_TRUE(RunUntil([&] { return ticks >= 2; }));
  EXPECT_GE(MsBetween(changed, Clock::now()), 40);
  timer.Stop();
}

TEST_F(PeriodicTimerTest, SetIntervalFromInsideTheTaskTakesEffectNextTick) {
  std::vector<Clock::time_point> ticks;
  std::unique_ptr<PeriodicTimer> timer;
  timer = std::make_unique<PeriodicTimer>(20, [&] {
    ticks.push_back(Clock::now());
    timer->SetInterval(120);
  });
  timer->Start();
  ASSERT_TRUE(RunUntil([&] { return ticks.size() >= 3; }));
  timer->Stop();
  ExpectSpacedTicks(std::vector<Clock::time_point>(ticks.begin() + 1, ticks.end()), ticks[0], 120);
}

TEST_F(PeriodicTimerTest, StopBeforeExpiryRunsNothing) {
  int ticks = 0;
  PeriodicTimer timer(20, [&] { ++ticks; });
  timer.Start();
  timer.Stop();
  RunFor(100);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timer.IsRunning());
}

// Two timers that have both expired before the I/O service runs complete
// in the order of their expiry: the earlier one's handler runs while the
// periodic timer's completion is already queued.
TEST_F(PeriodicTimerTest, StopAfterTheCompletionWasQueuedRunsTheTaskOnceMore) {
  int ticks = 0;
  PeriodicTimer timer(40, [&] { ++ticks; });
  boost::asio::steady_timer earlier(g_ioService, milliseconds(20));
  timer.Start();
  int ticksAtStop = -1;
  earlier.async_wait([&](const boost::system::error_code& ec) {
    ASSERT_FALSE(ec);
    ticksAtStop = ticks;
    timer.Stop();
  });
  std::this_thread::sleep_for(milliseconds(100));
  RunFor(200);
  EXPECT_EQ(ticksAtStop, 0);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer.IsRunning());
  RunFor(100);
  EXPECT_EQ(ticks, 1);
}

TEST_F(PeriodicTimerTest, DestroyedTimerRunsNothing) {
  int ticks = 0;
  {
    PeriodicTimer pending(20, [&] { ++ticks; });
    pending.Start();
  }
  // Destroyed while its completion was already queued.
  auto queued = std::make_unique<PeriodicTimer>(40, [&] { ++ticks; });
  boost::asio::steady_timer earlier(g_ioService, milliseconds(20));
  queued->Start();
  earlier.async_wait([&](const boost::system::error_code&) { queued.reset(); });
  std::this_thread::sleep_for(milliseconds(100));
  RunFor(150);
  EXPECT_EQ(ticks, 0);
}

}  // namespace
