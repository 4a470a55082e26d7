// Sessions kept in the database, for servers that share them: one row per
// session, keyed by a hash of its token (SHA-256 of the cookie's 64 hex
// digits), never the token itself, so reading the table opens no one's
// session. Rows go with their account (a foreign key that cascades).
//
// Time is the database's clock (pg::database_unix_seconds), never a
// server's: a server whose clock is off neither keeps ended sessions nor ends
// live ones. These run on a database pool thread with that thread's
// connection; each is one statement, so each commits on its own.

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
  std::int64_t ends_at = 0;       // Unix seconds by the database's clock
  std::int64_t seconds_left = 0;  // until then, from the statement's time: at least 1
};

struct SessionLookup : SessionRowsOutcome {
  std::optional<StoredSession> session;  // none: no such session, or it has ended
};

// The session of `token_hash` that has not ended.
SessionLookup find_session_row(pg::Connection& connection, std::string_view token_hash);

struct SessionInsert : SessionRowsOutcome {
  // false when `user` has no account (any more), or its record is no longer
  // `checked_record`: the password was changed, or the account deleted and
  // made again, since the login read it.
  bool inserted = false;
};

// Opens a session of `user` for `lifetime_seconds` from now, and ends the
// oldest of that user's sessions beyond the newest 64 (this one counted), in
// one statement, only while the account's record is `checked_record` (the
// one the login's password was checked against). The account's row is
// locked for share meanwhile, so a record change either waits for this
// session, and ends it, or goes first, and this opens none.
SessionInsert insert_session_row(pg::Connection& connection, std::string_view token_hash, std::string_view user,
                                 std::string_view checked_record, std::int64_t lifetime_seconds);

struct SessionDelete : SessionRowsOutcome {
  bool removed = false;  // the table held the session
};

// Ends the session of `token_hash`, if the table holds it.
SessionDelete delete_session_row(pg::Connection& connection, std::string_view token_hash);

// Ends every session of the user whose session `token_hash` is live, that
// one included, in one statement; `removed` is false (and nothing ends) when
// that session is not live.
SessionDelete delete_user_session_rows(pg::Connection& connection, std::string_view token_hash);

struct ExpiredSweep : SessionRowsOutcome {
  std::uint64_t removed = 0;
};

// Removes at most `at_most` sessions that have ended; lookups refuse them
// before, so this only frees their rows.
ExpiredSweep delete_expired_session_rows(pg::Connection& connection, std::int64_t at_most);

struct RowCount : SessionRowsOutcome {
  std::int64_t count = 0;
};

// How many sessions have not ended: a figure the scrape shows, taken once a
// minute.
RowCount count_live_session_rows(pg::Connection& connection);

// The single number a count(*) statement returns, as a RowCount.
RowCount row_count_of(const pg::StatementResult& result);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_ROWS_H_
