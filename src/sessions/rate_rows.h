// The signup and login limit kept in the database, so that a client has one
// budget across every server: one row per client key and wall-clock minute,
// counted up in one statement. The rule is rate_limiter.h's: the first 20
// attempts of a minute may proceed. The minute is the database's
// (pg::database_unix_seconds), so servers whose clocks differ still share
// one count per client.
//
// These run on a database pool thread with that thread's connection.

#ifndef STROV_SESSIONS_RATE_ROWS_H_
#define STROV_SESSIONS_RATE_ROWS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "pg/connection.h"

namespace strov {

struct RateCount {
  bool failed = false;     // the count could not be taken; `error` says why
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
  bool admitted = false;
  std::int64_t seconds_to_next_minute = 0;  // 1 to 60, by the database's clock: a refusal's Retry-After
};

// Counts one attempt of `key` now and tells whether it may proceed.
RateCount count_attempt_row(pg::Connection& connection, std::string_view key);

// Removes the counts of minutes before the current one, which no attempt
// reads again.
RateCount delete_old_rate_rows(pg::Connection& connection);

}  // namespace strov

#endif  // STROV_SESSIONS_RATE_ROWS_H_
