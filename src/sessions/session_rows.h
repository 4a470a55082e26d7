// Sessions kept in the database, for servers that share them: one row per
// session, keyed by a hash of its token (SHA-256 of the cookie's 64 hex
// digits), never the token itself, so reading the table opens no one's
// session. Rows go with their account (a foreign key that cascades).
//
// These run on a database pool thread with that thread's connection; each is
// one statement, so each commits on its own.

#ifndef STROV_SESSIONS_SESSION_ROWS_H_
#define STROV_SESSIONS_SESSION_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pg/connection.h"
#include "pg/statement.h"

namespace strov {

// The 32 bytes of SHA-256 over the token's text.
std::string session_token_hash(std::string_view token);

// What a statement on the sessions table found: `failed` when it did not run
// or did not commit (the error is the database's), else its finding.
struct SessionRowsOutcome {
  bool failed = false;
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
};

struct StoredSession {
  std::string user;
  std::int64_t ends_at = 0;
};

struct SessionLookup : SessionRowsOutcome {
  std::optional<StoredSession> session;  // none: no such session, or it has ended by `now`
};

// The session of `token_hash` that has not ended by `now`.
SessionLookup find_session_row(pg::Connection& connection, std::string_view token_hash, std::int64_t now);

struct SessionInsert : SessionRowsOutcome {
  bool inserted = false;  // false when `user` has no account (any more)
};

// Opens a session of `user` ending at `ends_at`, and ends the oldest of that
// user's sessions beyond the newest 64 (this one counted), in one statement.
SessionInsert insert_session_row(pg::Connection& connection, std::string_view token_hash, std::string_view user,
                                 std::int64_t ends_at);

// Ends the session of `token_hash`, if the table holds it.
SessionRowsOutcome delete_session_row(pg::Connection& connection, std::string_view token_hash);

struct ExpiredSweep : SessionRowsOutcome {
  std::uint64_t removed = 0;
};

// Removes at most `at_most` sessions that ended by `now`; lookups refuse
// them before, so this only frees their rows.
ExpiredSweep delete_expired_session_rows(pg::Connection& connection, std::int64_t now, std::int64_t at_most);

struct RowCount : SessionRowsOutcome {
  std::int64_t count = 0;
};

// How many sessions have not ended by `now`: a figure the scrape shows,
// taken once a minute.
RowCount count_live_session_rows(pg::Connection& connection, std::int64_t now);

// The single number a count(*) statement returns, as a RowCount.
RowCount row_count_of(const pg::StatementResult& result);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_ROWS_H_
