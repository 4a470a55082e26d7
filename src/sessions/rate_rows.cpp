/*
 * Keeps attempt counts in the database through two named statements, one counting and one deleting
 * old minutes. Both take their minute from minute_of, so counting and sweeping share one
 * numbering.
 */
#include "sessions/rate_rows.h"

#include "pg/statement.h"
#include "sessions/rate_limiter.h"

namespace strov {
namespace {

// Inserting and incrementing in one statement gives concurrent attempts on the same key and minute
// separate counts, 1 and then 2.
const pg::NamedStatement count_statement{
    "strov_count_attempt",
    "INSERT INTO rate_counts (client_key, minute, count) VALUES ($1::text, $2::bigint, 1)"
    " ON CONFLICT (client_key, minute) DO UPDATE SET count = rate_counts.count + 1"
    " RETURNING count"};

const pg::NamedStatement sweep_statement{"strov_sweep_rate_counts", "DELETE FROM rate_counts WHERE minute < $1::bigint"};

// 125 seconds falls in minute 2.
std::int64_t minute_of(std::int64_t unix_seconds) { return unix_seconds < 0 ? 0 : unix_seconds / window_seconds; }

}  // namespace

RateCount count_attempt_row(pg::Connection& connection, std::string_view key, std::int64_t unix_seconds) {
  const pg::StatementResult result =
      pg::run_named(connection, count_statement, {pg::text_param(key), pg::int8_param(minute_of(unix_seconds))});
  // A failure also leaves admitted false, so callers must check failed first to tell it from a
  // refusal.
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, false};
  const std::optional<std::int64_t> count =
      result.rows.empty() ? std::nullopt : pg::field_as_int(result.rows.front().at(0));
  if (!count) return {true, false, "unreadable rate count", false};
  return {false, false, {}, *count <= static_cast<std::int64_t>(attempts_per_window)};
}

RateCount delete_old_rate_rows(pg::Connection& connection, std::int64_t unix_seconds) {
  const pg::StatementResult result =
      pg::run_named(connection, sweep_statement, {pg::int8_param(minute_of(unix_seconds))});
  if (!result.ok()) return {true, pg::is_transient_failure(result), result.error, false};
  // Success leaves admitted false too; it carries no meaning for a sweep.
  return {};
}

}  // namespace strov
