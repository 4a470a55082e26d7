#include "http/http_date.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace strov {
namespace {

constexpr std::array<std::string_view, 7> kDayNames = {
    "Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};  // 1970-01-01 was a Thursday
constexpr std::array<std::string_view, 12> kMonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;
// 0000-01-01T00:00:00 and 9999-12-31T23:59:59, the range a 4-digit year covers.
constexpr std::int64_t kMinSeconds = -62167219200;
constexpr std::int64_t kMaxSeconds = 253402300799;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count relative to 1970-01-01
// (H. Hinnant's civil_from_days): works in 400-year eras starting on March 1st
// so that the leap day falls at the end of each computed year.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
  const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_http_date(std::int64_t unix_seconds) {
  unix_seconds = std::clamp(unix_seconds, kMinSeconds, kMaxSeconds);
  std::int64_t days = unix_seconds / kSecondsPerDay;
  std::int64_t second_of_day = unix_seconds % kSecondsPerDay;
  if (second_of_day < 0) {  // floor division for instants before the epoch
    second_of_day += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civil_from_days(days);
  const std::int64_t weekday = ((days % 7) + 7) % 7;
  const auto sod = static_cast<unsigned>(second_of_day);

  // "Www, DD Mmm YYYY hh:mm:ss GMT"
  std::string text = "Www, 00 Mmm 0000 00:00:00 GMT";
  text.replace(0, 3, kDayNames[static_cast<std::size_t>(weekday)]);
  put_digits(&text[5], date.day, 2);
  text.replace(8, 3, kMonthNames[date.month - 1]);
  put_digits(&text[12], static_cast<unsigned>(date.year), 4);
  put_digits(&text[17], sod / 3600, 2);
  put_digits(&text[20], sod / 60 % 60, 2);
  put_digits(&text[23], sod % 60, 2);
  return text;
}

std::string_view current_http_date() {
  // Per-thread cache: each HTTP thread keeps its own copy, nothing is shared.
  thread_local std::int64_t cached_second = 0;
  thread_local std::string cached_text;
  const std::int64_t now = std::chrono::floor<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (cached_text.empty() || now != cached_second) {
    cached_text = format_http_date(now);
    cached_second = now;
  }
  return cached_text;
}

}  // namespace strov
