/*
 * Drives admit_attempt with chosen times, so no test waits for a real clock. A key has one entry
 * holding its minute window and a count: an attempt in the same window raises the count, and one
 * in a different window starts it again. The tests also read the entries directly, to see refused
 * attempts counted and stale keys removed.
 */
#include "sessions/rate_limiter.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

constexpr std::int64_t kMinuteStart = 1'700'000'040;  // a multiple of 60

// How many of `attempts` from `key` at `time` were let through.
int admitted(RateLimiter& limiter, std::string_view key, std::int64_t time, int attempts) {
  int let_through = 0;
  for (int i = 0; i < attempts; ++i) let_through += admit_attempt(limiter, key, time) ? 1 : 0;
  return let_through;
}

TEST(RateLimiterTest, TwentyPerClockMinuteThenRefusedUntilTheNextMinute) {
  static_assert(kMinuteStart % 60 == 0);
  RateLimiter limiter;
  EXPECT_EQ(admitted(limiter, "10.0.0.1", kMinuteStart, 20), 20);
  // Second 59 still belongs to the window that the first twenty used up.
  EXPECT_FALSE(admit_attempt(limiter, "10.0.0.1", kMinuteStart + 59));
  EXPECT_FALSE(admit_attempt(limiter, "10.0.0.1", kMinuteStart + 59));
  EXPECT_EQ(limiter.entries.at("10.0.0.1").count, 22u);  // refused attempts count too

  // Fixed windows: the next minute starts over, however recent the last try.
  EXPECT_TRUE(admit_attempt(limiter, "10.0.0.1", kMinuteStart + 60));
  EXPECT_EQ(limiter.entries.at("10.0.0.1").count, 1u);
}

TEST(RateLimiterTest, TwentyAtTheEndOfAMinuteAndTwentyAtTheStartOfTheNextAllPass) {
  RateLimiter limiter;
  // Forty attempts pass within two seconds because they fall into two windows. Second 119 is the
  // last of the second window, which is full by then.
  EXPECT_EQ(admitted(limiter, "a", kMinuteStart + 59, 20), 20);
  EXPECT_EQ(admitted(limiter, "a", kMinuteStart + 60, 20), 20);
  EXPECT_EQ(admitted(limiter, "a", kMinuteStart + 119, 1), 0);
}

TEST(RateLimiterTest, AddressesAreCountedApartByExactText) {
  RateLimiter limiter;
  EXPECT_EQ(admitted(limiter, "10.0.0.1", kMinuteStart, 25), 20);
  EXPECT_EQ(admitted(limiter, "10.0.0.2", kMinuteStart, 20), 20);
  // The IPv4-mapped spelling is different text, so it has its own twenty.
  EXPECT_EQ(admitted(limiter, "::ffff:10.0.0.1", kMinuteStart, 20), 20);
  EXPECT_EQ(admitted(limiter, "", kMinuteStart, 21), 20);  // unknown peers share the empty key
}

TEST(RateLimiterTest, ClockSetBackStartsAFreshCountAndTimesBeforeTheEpochShareWindowZero) {
  RateLimiter limiter;
  EXPECT_EQ(admitted(limiter, "a", kMinuteStart, 21), 20);
  // An earlier window restarts the count just as a later one does; it only has to differ.
  EXPECT_TRUE(admit_attempt(limiter, "a", kMinuteStart - 3600));
  EXPECT_EQ(limiter.entries.at("a").count, 1u);

  // Time -5 falls into window 0, which also covers seconds 0 to 59. Ten and ten make twenty, so
  // the attempt at -100,000 is refused.
  EXPECT_EQ(admitted(limiter, "b", -5, 10), 10);
  EXPECT_EQ(admitted(limiter, "b", 59, 10), 10);
  EXPECT_FALSE(admit_attempt(limiter, "b", -100'000));
  EXPECT_EQ(limiter.entries.at("b").window, 0u);
}

TEST(RateLimiterTest, SweepRunsOnlyAboveTenThousandAndKeepsTheCurrentMinute) {
  RateLimiter limiter;
  for (int i = 0; i < 9'990; ++i) admit_attempt(limiter, "old-" + std::to_string(i), kMinuteStart);
  for (int i = 0; i < 10; ++i) admit_attempt(limiter, "now-" + std::to_string(i), kMinuteStart + 60);
  ASSERT_EQ(limiter.entries.size(), 10'000u);  // at the threshold: nothing swept yet

  // The new key takes the table past 10,000, so the 9,990 keys of the minute before are dropped,
  // leaving ten "now" keys and "new".
  EXPECT_TRUE(admit_attempt(limiter, "new", kMinuteStart + 61));
  EXPECT_EQ(limiter.entries.size(), 11u);
  EXPECT_EQ(limiter.entries.at("new").count, 1u);
  EXPECT_EQ(limiter.entries.at("now-3").count, 1u);
  EXPECT_FALSE(limiter.entries.contains("old-0"));
}

TEST(RateLimiterTest, SweepWithNothingStaleRemovesNothingAndTheCountsHold) {
  RateLimiter limiter;
  // All keys are of the current minute, so the table grows past the threshold rather than lose
  // live counts.
  for (int i = 0; i < 20'000; ++i) admit_attempt(limiter, std::to_string(i), kMinuteStart);
  EXPECT_EQ(limiter.entries.size(), 20'000u);
  EXPECT_EQ(admitted(limiter, "0", kMinuteStart, 20), 19);  // already had one
  EXPECT_EQ(limiter.entries.size(), 20'000u);

  // The next minute's first attempt finds them all stale.
  EXPECT_TRUE(admit_attempt(limiter, "0", kMinuteStart + 60));
  EXPECT_EQ(limiter.entries.size(), 1u);
}

}  // namespace
}  // namespace strov
