/*
 * Counts attempts in the database and deletes the rows of past minutes, each with one named
 * statement built from the same clock expression. Both functions report a failed statement through
 * `failed`, `transient` and `error`.
 */
#include "sessions/rate_rows.h"

#include "pg/statement.h"
#include "sessions/rate_limiter.h"

namespace strov {
namespace {

// Defined above the statements, which read both strings while this file's statics are initialised
// in order of definition.
const std::string db_now(pg::database_unix_seconds);
const std::string window = std::to_string(window_seconds);

// At database second 125 the row is that of minute 2 (125 / 60) and the wait is 60 - 5 = 55. A
// conflict adds 1 whatever the count, so refused attempts are counted too.
const pg::NamedStatement count_statement{
    "strov_count_attempt",
    "INSERT INTO rate_counts (client_key, minute, count) VALUES ($1::text, " + db_now + " / " + window + ", 1)"
    " ON CONFLICT (client_key, minute) DO UPDATE SET count = rate_counts.count + 1"
    " RETURNING count, " + window + " - " + db_now + " % " + window};

const pg::NamedStatement sweep_statement{"strov_sweep_rate_counts",
                                         "DELETE FROM rate_counts WHERE minute < " + db_now + " / " + window};

}  // namespace

RateCount count_attempt_row(pg::Connection& connection, std::string_view key) {
  const pg::StatementResult result = pg::run_named(connection, count_statement, {pg::text_param(key)});
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, false, 0};
  const pg::Row* row = result.rows.empty() || result.rows.front().size() != 2 ? nullptr : &result.rows.front();
  const std::optional<std::int64_t> count = row ? pg::field_as_int((*row)[0]) : std::nullopt;
  const std::optional<std::int64_t> wait = row ? pg::field_as_int((*row)[1]) : std::nullopt;
  if (!count || !wait) return {true, false, "unreadable rate count", false, 0};
  // The count includes this attempt: 20 is admitted, 21 refused.
  return {false, false, {}, *count <= static_cast<std::int64_t>(attempts_per_window), *wait};
}

RateCount delete_old_rate_rows(pg::Connection& connection) {
  const pg::StatementResult result = pg::run_named(connection, sweep_statement);
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, false, 0};
  // `admitted` stays false on success and means nothing here.
  return {};
}

}  // namespace strov
