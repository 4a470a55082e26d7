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

const std::string db_now(pg::database_unix_seconds);

const pg::NamedStatement find_statement{"strov_find_session",
                                        "SELECT user_name, ends_at, ends_at - " + db_now +
                                            " FROM sessions WHERE token_hash = $1::bytea AND ends_at > " + db_now};

// The newest 64 of the user's sessions stay: the 63 newest already stored
// and the one added (the statement's snapshot does not see its own insert).
// `opened` grows with every insert, so of sessions opened within one second
// the older still goes first. The account's row is locked for share before
// its record is compared: a change of the record, which locks it for update,
// either waits for this insert (and then ends the session it made) or made
// this one wait and re-read the row, whose record then differs.
const pg::NamedStatement insert_statement{
    "strov_insert_session",
    "WITH account AS ("
    " SELECT name FROM accounts WHERE name = $2::text AND record = $3::text FOR SHARE),"
    " added AS ("
    " INSERT INTO sessions (token_hash, user_name, ends_at)"
    " SELECT $1::bytea, name, " + db_now + " + $4::bigint FROM account RETURNING 1),"
    " trimmed AS ("
    " DELETE FROM sessions WHERE EXISTS (SELECT 1 FROM added) AND token_hash IN ("
    "  SELECT token_hash FROM sessions WHERE user_name = $2::text"
    "  ORDER BY opened DESC OFFSET " +
        std::to_string(sessions_per_user - 1) +
        "))"
        " SELECT count(*) FROM added"};

const pg::NamedStatement delete_statement{"strov_delete_session", "DELETE FROM sessions WHERE token_hash = $1::bytea"};

// The caller's session is read by the delete's own statement, so a logout
// answered before it on any server leaves it nothing to end.
const pg::NamedStatement delete_user_statement{
    "strov_delete_user_sessions",
    "WITH caller AS (SELECT user_name FROM sessions WHERE token_hash = $1::bytea AND ends_at > " + db_now +
        "), ended AS (DELETE FROM sessions WHERE user_name IN (SELECT user_name FROM caller))"
        " SELECT count(*) FROM caller"};

const pg::NamedStatement sweep_statement{
    "strov_sweep_sessions",
    "DELETE FROM sessions WHERE token_hash IN ("
    " SELECT token_hash FROM sessions WHERE ends_at <= " + db_now + " ORDER BY ends_at LIMIT $1::bigint)"};

}  // namespace

std::string session_token_hash(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  // The digest is raw bytes and may contain zeros, so the length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

SessionLookup find_session_row(pg::Connection& connection, std::string_view token_hash) {
  const pg::StatementResult result = pg::run_named(connection, find_statement, {pg::bytes_param(token_hash)});
  SessionLookup lookup;
  static_cast<SessionRowsOutcome&>(lookup) = outcome_of(result);
  if (lookup.failed || result.rows.empty()) return lookup;
  const pg::Row& row = result.rows.front();
  const std::optional<std::int64_t> ends_at = row.size() == 3 ? pg::field_as_int(row[1]) : std::nullopt;
  const std::optional<std::int64_t> left = row.size() == 3 ? pg::field_as_int(row[2]) : std::nullopt;
  if (!row[0] || !ends_at || !left) return {{true, false, "unreadable session row"}, std::nullopt};
  lookup.session = StoredSession{*row[0], *ends_at, *left};
  return lookup;
}

SessionInsert insert_session_row(pg::Connection& connection, std::string_view token_hash, std::string_view user,
                                 std::string_view checked_record, std::int64_t lifetime_seconds) {
  const pg::StatementResult result =
      pg::run_named(connection, insert_statement,
                    {pg::bytes_param(token_hash), pg::text_param(user), pg::text_param(checked_record),
                     pg::int8_param(lifetime_seconds)});
  SessionInsert insert;
  static_cast<SessionRowsOutcome&>(insert) = outcome_of(result);
  if (insert.failed) return insert;
  insert.inserted = !result.rows.empty() && pg::field_as_int(result.rows.front().at(0)).value_or(0) == 1;
  return insert;
}

SessionDelete delete_session_row(pg::Connection& connection, std::string_view token_hash) {
  const pg::StatementResult result = pg::run_named(connection, delete_statement, {pg::bytes_param(token_hash)});
  SessionDelete deletion;
  static_cast<SessionRowsOutcome&>(deletion) = outcome_of(result);
  deletion.removed = !deletion.failed && result.affected_rows > 0;
  return deletion;
}

SessionDelete delete_user_session_rows(pg::Connection& connection, std::string_view token_hash) {
  const pg::StatementResult result = pg::run_named(connection, delete_user_statement, {pg::bytes_param(token_hash)});
  SessionDelete deletion;
  static_cast<SessionRowsOutcome&>(deletion) = outcome_of(result);
  deletion.removed =
      !deletion.failed && !result.rows.empty() && pg::field_as_int(result.rows.front().at(0)) == std::int64_t{1};
  return deletion;
}

ExpiredSweep delete_expired_session_rows(pg::Connection& connection, std::int64_t at_most) {
  const pg::StatementResult result = pg::run_named(connection, sweep_statement, {pg::int8_param(at_most)});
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

RowCount count_live_session_rows(pg::Connection& connection) {
  return row_count_of(pg::run_statement(connection, "SELECT count(*) FROM sessions WHERE ends_at > " + db_now));
}

}  // namespace strov
