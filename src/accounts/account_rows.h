// Accounts kept in the database, for servers that share them: one row per
// account, the canonical name and the password record (the same PHC text
// the accounts file holds). A name is taken once its row is committed, on
// every server at once.
//
// These run on a database pool thread (or in the admin command) with their
// own connection.

#ifndef STROV_ACCOUNTS_ACCOUNT_ROWS_H_
#define STROV_ACCOUNTS_ACCOUNT_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/user_store.h"
#include "pg/connection.h"
#include "sessions/session_rows.h"

namespace strov {

struct AccountRowsOutcome {
  bool failed = false;     // the statement did not run or did not commit
  bool transient = false;  // failed for a reason that passes (pg::is_transient_failure)
  std::string error;
};

struct AccountRecordLookup : AccountRowsOutcome {
  std::optional<UserRecord> record;  // none: no such account
};

AccountRecordLookup find_account_row(pg::Connection& connection, std::string_view name);

struct SignupInsert : AccountRowsOutcome {
  bool created = false;  // false: the name is taken
};

// Creates the account and its first session (see session_rows.h: the hash of
// the token, lasting `session_lifetime_seconds` from now by the database's
// clock) in one statement, so a signup that commits is signed in everywhere
// and one that fails leaves nothing.
SignupInsert insert_account_with_session_row(pg::Connection& connection, std::string_view name,
                                             std::string_view record, std::string_view token_hash,
                                             std::int64_t session_lifetime_seconds);

struct AccountChange : AccountRowsOutcome {
  bool found = false;  // false: no such account, nothing changed
};

// A change the account's user asks for themselves: made only while the
// session of `token_hash` (theirs) is live and the account's record is still
// `checked_record` (the one their password was checked against), both read
// by the change's own statement, so a logout or another change answered
// before it, on any server, refuses it.
struct OwnSession {
  std::string_view token_hash;
  std::string_view checked_record;
};

// Removes the account; its sessions and world go with it.
AccountChange delete_account_row(pg::Connection& connection, std::string_view name);

// Replaces the account's record and ends every session it has, in one
// transaction that locks the account's row first: a login's session insert
// in flight (insert_session_row, which locks it for share) has then either
// committed, and its session is ended here, or waits and opens none. With
// `own`, the user's own change: their session is the one that stays.
AccountChange set_account_record_row(pg::Connection& connection, std::string_view name, std::string_view record,
                                     const std::optional<OwnSession>& own = std::nullopt);

struct AccountListing : AccountRowsOutcome {
  UserStore accounts;
};

// Every account with its record.
AccountListing list_account_rows(pg::Connection& connection);

// How many accounts exist: a figure the scrape shows, taken once a minute.
RowCount count_account_rows(pg::Connection& connection);

struct AccountInsert : AccountRowsOutcome {
  bool created = false;  // false: the name is taken, nothing changed
};

// Creates an account with no session and no world (an import's).
AccountInsert insert_account_row(pg::Connection& connection, std::string_view name, std::string_view record);

struct AccountDeletion : AccountChange {
  bool had_world = false;  // the account had a saved world, gone with it
};

// Like delete_account_row, and says whether a world went with the account;
// with `own`, only as the user's own change.
AccountDeletion delete_account_and_world_row(pg::Connection& connection, std::string_view name,
                                             const std::optional<OwnSession>& own = std::nullopt);

struct AccountWorldSize {
  std::string name;
  std::optional<std::uint64_t> world_bytes;  // none: no saved world
};

struct AccountWorldSizes : AccountRowsOutcome {
  std::vector<AccountWorldSize> accounts;  // by name in byte order
};

// Every account with the length of its world, read without the documents.
AccountWorldSizes list_account_world_sizes_rows(pg::Connection& connection);

}  // namespace strov

#endif  // STROV_ACCOUNTS_ACCOUNT_ROWS_H_
