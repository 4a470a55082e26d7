/*
 * The database operations here each run one parameterised SQL statement on the caller's connection
 * and turn its result into a small outcome struct. outcome_of fills the failure fields they share,
 * and the rest comes from the returned rows or the affected-row count. Callers pass
 * session_token_hash's output as the key, not the token. Nothing is kept in memory between calls.
 */
#include "sessions/session_rows.h"

#include <openssl/sha.h>

#include "pg/statement.h"
#include "sessions/session_table.h"

namespace strov {
namespace {

SessionRowsOutcome outcome_of(const pg::StatementResult& result) {
  if (result.ok()) return {};
  return {true, pg::is_transient_failure(result), result.error};
}

const pg::NamedStatement find_statement{
    "strov_find_session", "SELECT user_name, ends_at FROM sessions WHERE token_hash = $1::bytea AND ends_at > $2::bigint"};

// The newest 64 of the user's sessions stay: the 63 newest already stored
// and the one added (the statement's snapshot does not see its own insert).
// Ends are 30 days after opening, so the earliest end is the oldest session.
const pg::NamedStatement insert_statement{
    "strov_insert_session",
    "WITH added AS ("
    " INSERT INTO sessions (token_hash, user_name, ends_at)"
    " SELECT $1::bytea, name, $3::bigint FROM accounts WHERE name = $2::text RETURNING 1),"
    " trimmed AS ("
    " DELETE FROM sessions WHERE EXISTS (SELECT 1 FROM added) AND token_hash IN ("
    "  SELECT token_hash FROM sessions WHERE user_name = $2::text"
    "  ORDER BY ends_at DESC, token_hash DESC OFFSET " +
        std::to_string(sessions_per_user - 1) +
        "))"
        " SELECT count(*) FROM added"};

const pg::NamedStatement delete_statement{"strov_delete_session", "DELETE FROM sessions WHERE token_hash = $1::bytea"};

// The bound complements the one in find_statement: at now = 1000 a row ending at 1000 is already
// refused and may go, while one ending at 1001 is still found and stays. The subquery carries the
// LIMIT because a PostgreSQL DELETE takes none.
const pg::NamedStatement sweep_statement{
    "strov_sweep_sessions",
    "DELETE FROM sessions WHERE token_hash IN ("
    " SELECT token_hash FROM sessions WHERE ends_at <= $1::bigint ORDER BY ends_at LIMIT $2::bigint)"};

}  // namespace

std::string session_token_hash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // The digest is raw bytes and may contain zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

SessionLookup find_session_row(pg::Connection& connection, std::string_view token_hash, std::int64_t now) {
  const pg::StatementResult result =
      pg::run_named(connection, find_statement, {pg::bytes_param(token_hash), pg::int8_param(now)});
  SessionLookup lookup;
  // Assigns only the base part, so session stays empty until a row has been read.
  static_cast<SessionRowsOutcome&>(lookup) = outcome_of(result);
  if (lookup.failed || result.rows.empty()) return lookup;
  const pg::Row& row = result.rows.front();
  const std::optional<std::int64_t> ends_at = row.size() == 2 ? pg::field_as_int(row[1]) : std::nullopt;
  // A row that exists but lacks a readable user or end is a lasting failure, kept distinct from
  // "no such session".
  if (!row[0] || !ends_at) return {{true, false, "unreadable session row"}, std::nullopt};
  lookup.session = StoredSession{*row[0], *ends_at};
  return lookup;
}

SessionInsert insert_session_row(pg::Connection& connection, std::string_view token_hash, std::string_view user,
                                 std::int64_t ends_at) {
  const pg::StatementResult result = pg::run_named(
      connection, insert_statement, {pg::bytes_param(token_hash), pg::text_param(user), pg::int8_param(ends_at)});
  SessionInsert insert;
  static_cast<SessionRowsOutcome&>(insert) = outcome_of(result);
  if (insert.failed) return insert;
  // The count is 0 when accounts has no such name; the EXISTS guard then keeps the trim from
  // deleting anything. With 64 sessions stored, OFFSET 63 removes one, and the new row makes 64
  // again.
  insert.inserted = !result.rows.empty() && pg::field_as_int(result.rows.front().at(0)).value_or(0) == 1;
  return insert;
}

// The affected-row count is dropped, so the outcome does not tell whether a session was there.
SessionRowsOutcome delete_session_row(pg::Connection& connection, std::string_view token_hash) {
  return outcome_of(pg::run_named(connection, delete_statement, {pg::bytes_param(token_hash)}));
}

ExpiredSweep delete_expired_session_rows(pg::Connection& connection, std::int64_t now, std::int64_t at_most) {
  const pg::StatementResult result =
      pg::run_named(connection, sweep_statement, {pg::int8_param(now), pg::int8_param(at_most)});
  ExpiredSweep sweep;
  static_cast<SessionRowsOutcome&>(sweep) = outcome_of(result);
  sweep.removed = result.affected_rows;
  return sweep;
}

RowCount row_count_of(const pg::StatementResult& result) {
  RowCount count;
  static_cast<SessionRowsOutcome&>(count) = outcome_of(result);
  if (count.failed) return count;
  const std::optional<std::int64_t> value = result.rows.empty() ? std::nullopt : pg::field_as_int(result.rows[0].at(0));
  // Reported as a failure so that a count of 0 without failed really means no rows.
  if (!value) return {{true, false, "unreadable count"}, 0};
  count.count = *value;
  return count;
}

RowCount count_live_session_rows(pg::Connection& connection, std::int64_t now) {
  return row_count_of(
      pg::run_statement(connection, "SELECT count(*) FROM sessions WHERE ends_at > $1::bigint", {pg::int8_param(now)}));
}

}  // namespace strov
