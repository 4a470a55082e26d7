/*
 * Exercises PeriodicWake against the real steady clock, counting callbacks in an atomic that
 * outlives the wake, since the callback holds a reference to it.
 */
#include "os/periodic_wake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace strov {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicWakeTest, WakesAgainAndAgainAndNeverOnceDestroyed) {
  std::atomic<int> wakes = 0;
  {
    PeriodicWake wake(5ms, [&wakes] { ++wakes; });
    // Bounds the loop, so a wake that never fires fails the check below instead of hanging.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (wakes < 3 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_GE(wakes, 3);
  }
  const int at_destruction = wakes;
  // Six periods of 5 ms, time enough for a surviving timer to raise the count.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(wakes, at_destruction);
}

TEST(PeriodicWakeTest, DestructionDoesNotWaitForTheNextPeriod) {
  std::atomic<int> wakes = 0;
  const auto made = std::chrono::steady_clock::now();
  { PeriodicWake wake(1h, [&wakes] { ++wakes; }); }
  EXPECT_EQ(wakes, 0);
  // Generous: the fault this catches is a destructor that sleeps out the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - made, 30s);
}

}  // namespace
}  // namespace strov
