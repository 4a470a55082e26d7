/*
 * Checks the text of HTTP dates against a table of chosen instants, against the C library over a
 * long range, and against the system clock. The clock tests read the second before and after the
 * call under test and accept the text of either, since the second may change in between. They
 * build the expected text with format_http_date, which the first two tests check on fixed input.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <thread>

namespace strov {
namespace {

std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(FormatHttpDate, KnownInstants) {
  struct Case {
    std::int64_t seconds;
    const char* expected;
  };
  // Seconds before 1970 must round down: -1 is second 86399 of day -1, so 23:59:59, where division
  // towards zero would give day 0 and a negative time.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},  // leap century
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},  // past 32-bit time_t
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no Feb 29
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},  // clamped to 4-digit years
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_http_date(c.seconds), c.expected) << "seconds=" << c.seconds;
  }
}

// The calendar arithmetic agrees with the C library across the whole range
// of 4-digit years, at a stride that visits every weekday, month and time of day.
TEST(FormatHttpDate, AgreesWithGmtime) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  // 37 days and 1:01:01, or 3200461 seconds. 37 days are two more than whole weeks, so the weekday
  // moves on by two, or by three when the time of day passes midnight. About 98,600 dates are
  // checked.
  constexpr std::int64_t kStride = 86400 * 37 + 3661;
  for (std::int64_t t = kFirst; t <= kLast; t += kStride) {
    const std::time_t time = static_cast<std::time_t>(t);
    std::tm parts{};
    ASSERT_NE(gmtime_r(&time, &parts), nullptr);
    char expected[40];
    std::snprintf(expected, sizeof expected, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[parts.tm_wday], parts.tm_mday, kMonths[parts.tm_mon],
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    ASSERT_EQ(format_http_date(t), expected) << "seconds=" << t;
  }
}

TEST(CurrentHttpDate, IsTheFormattedCurrentSecond) {
  const std::int64_t before = now_seconds();
  const std::string date(current_http_date());
  const std::int64_t after = now_seconds();

  // Stops here on a short text, since substr throws when its start lies past the end.
  ASSERT_EQ(date.size(), 29u);
  EXPECT_EQ(date.substr(25), " GMT");
  EXPECT_TRUE(date == format_http_date(before) || date == format_http_date(after)) << date;
}

// The per-thread cache must follow the clock, not keep the first value.
TEST(CurrentHttpDate, RefreshesWhenTheSecondChanges) {
  const std::int64_t start = now_seconds();
  (void)current_http_date();
  // At most 300 sleeps of 10 ms, about 3 seconds, so a stuck clock fails the test instead of
  // hanging it.
  for (int i = 0; i < 300 && now_seconds() == start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::int64_t before = now_seconds();
  ASSERT_NE(before, start) << "clock did not advance";
  const std::string date(current_http_date());
  const std::int64_t after = now_seconds();
  EXPECT_TRUE(date == format_http_date(before) || date == format_http_date(after)) << date;
}

}  // namespace
}  // namespace strov
