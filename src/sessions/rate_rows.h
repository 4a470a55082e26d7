// The signup and login limit kept in the database, so that a client has one
// budget across every server: one row per client key and wall-clock minute,
// counted up in one statement. The rule is rate_limiter.h's: the first 20
// attempts of a minute may proceed.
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
};

// Counts one attempt of `key` at `unix_seconds` and tells whether it may
// proceed.
RateCount count_attempt_row(pg::Connection& connection, std::string_view key, std::int64_t unix_seconds);

// Removes the counts of minutes before the one of `unix_seconds`, which no
// attempt reads again.
RateCount delete_old_rate_rows(pg::Connection& connection, std::int64_t unix_seconds);

}  // namespace strov

#endif  // STROV_SESSIONS_RATE_ROWS_H_
