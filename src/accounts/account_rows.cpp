/*
 * Runs the SQL for accounts and maps each statement's result to a small struct. In each of them
 * the inherited part says whether the database failed, while the struct's own fields say what was
 * found or changed. A missing account or a taken name is therefore an ordinary answer with
 * `failed` false. Most operations are one statement and so atomic by themselves; replacing a
 * record needs an explicit transaction. Two functions accept the user's own session and then add
 * conditions to the change.
 */
#include "accounts/account_rows.h"

#include "pg/statement.h"

namespace strov {
namespace {

// Success gives the default outcome: not failed, not transient, no error text.
AccountRowsOutcome outcome_of(const pg::StatementResult& result) {
  if (result.ok()) return {};
  return {true, pg::is_transient_failure(result), result.error};
}

const pg::NamedStatement find_statement{"strov_find_account", "SELECT record FROM accounts WHERE name = $1::text"};

// The session row refers to the account row made by the same statement;
// the foreign key is checked at the statement's end, when both exist.
const pg::NamedStatement signup_statement{
    "strov_signup",
    "WITH account AS ("
    " INSERT INTO accounts (name, record) VALUES ($1::text, $2::text)"
    " ON CONFLICT (name) DO NOTHING RETURNING name)"
    " INSERT INTO sessions (token_hash, user_name, ends_at)"
    " SELECT $3::bytea, name, " +
        std::string(pg::database_unix_seconds) + " + $4::bigint FROM account"};

// The user's own session, $3, is live: read in the change's own statement.
const std::string own_session_live =
    "EXISTS (SELECT 1 FROM sessions s WHERE s.token_hash = $3::bytea AND s.user_name = $1::text AND s.ends_at > " +
    std::string(pg::database_unix_seconds) + ")";

}  // namespace

AccountRecordLookup find_account_row(pg::Connection& connection, std::string_view name) {
  const pg::StatementResult result = pg::run_named(connection, find_statement, {pg::text_param(name)});
  AccountRecordLookup lookup;
  // Assigning through the base reference fills the three inherited fields and leaves `record` as
  // it was.
  static_cast<AccountRowsOutcome&>(lookup) = outcome_of(result);
  // No row without a failure means there is no such account, told by an empty `record`.
  if (lookup.failed || result.rows.empty()) return lookup;
  // A NULL record is reported as a lasting failure, so it cannot be mistaken for a missing
  // account.
  if (!result.rows.front().at(0)) return {{true, false, "unreadable account row"}, std::nullopt};
  lookup.record = *result.rows.front()[0];
  return lookup;
}

SignupInsert insert_account_with_session_row(pg::Connection& connection, std::string_view name,
                                             std::string_view record, std::string_view token_hash,
                                             std::int64_t session_lifetime_seconds) {
  const pg::StatementResult result =
      pg::run_named(connection, signup_statement,
                    {pg::text_param(name), pg::text_param(record), pg::bytes_param(token_hash),
                     pg::int8_param(session_lifetime_seconds)});
  SignupInsert insert;
  static_cast<AccountRowsOutcome&>(insert) = outcome_of(result);
  // The count is that of the outer insert, the session row. A new name gives 1; on a conflict the
  // inner insert returns no name, the outer one selects nothing, and the count is 0.
  insert.created = !insert.failed && result.affected_rows == 1;
  return insert;
}

AccountChange delete_account_row(pg::Connection& connection, std::string_view name) {
  const pg::StatementResult result =
      pg::run_statement(connection, "DELETE FROM accounts WHERE name = $1::text", {pg::text_param(name)});
  AccountChange change;
  static_cast<AccountRowsOutcome&>(change) = outcome_of(result);
  // Names are unique, so the count is 0 or 1.
  change.found = !change.failed && result.affected_rows == 1;
  return change;
}

AccountChange set_account_record_row(pg::Connection& connection, std::string_view name, std::string_view record,
                                     const std::optional<OwnSession>& own) {
  // The lock comes in a statement of its own: the change's statement then
  // takes its snapshot after every session insert that held the row
  // committed, and so sees (and ends) the sessions they made.
  std::vector<pg::Param> params = {pg::text_param(name), pg::text_param(record)};
  // PostgreSQL runs a data-modifying WITH part to its end even when nothing reads it, so `ended`
  // takes effect although the final SELECT counts only `changed`. When no account matched,
  // `changed` is empty and no session is deleted.
  std::string change_statement =
      "WITH changed AS (UPDATE accounts SET record = $2::text WHERE name = $1::text RETURNING name),"
      " ended AS (DELETE FROM sessions WHERE user_name IN (SELECT name FROM changed))"
      " SELECT count(*) FROM changed";
  if (own) {
    // The push order fixes the placeholder numbers: the token hash becomes $3, which
    // own_session_live also uses, and the checked record becomes $4.
    params.push_back(pg::bytes_param(own->token_hash));
    params.push_back(pg::text_param(own->checked_record));
    change_statement =
        "WITH changed AS (UPDATE accounts SET record = $2::text WHERE name = $1::text AND record = $4::text"
        " AND " + own_session_live + " RETURNING name),"
        " ended AS (DELETE FROM sessions WHERE user_name IN (SELECT name FROM changed) AND token_hash <> $3::bytea)"
        " SELECT count(*) FROM changed";
  }
  // Each step runs only if the one before it succeeded, so `result` ends up holding the first
  // failure or the change's count.
  pg::StatementResult result = pg::run_statement(connection, "BEGIN");
  if (result.ok()) {
    // For an unknown name this locks nothing and still succeeds; the change then counts 0.
    result = pg::run_statement(connection, "SELECT 1 FROM accounts WHERE name = $1::text FOR UPDATE", {params[0]});
  }
  if (result.ok()) {
    // The record changes and the sessions end together or not at all.
    result = pg::run_statement(connection, change_statement, params);
  }
  if (result.ok()) {
    pg::StatementResult committed = pg::run_statement(connection, "COMMIT");
    // Only a failed commit replaces `result`. After a good one it must keep the rows of the
    // change, which are read below.
    if (!committed.ok()) result = std::move(committed);
  } else {
    // The rollback's own result is dropped so that the caller sees the error that caused it. It
    // also takes the connection out of the transaction before its next use.
    pg::run_statement(connection, "ROLLBACK");  // a lost link has nothing to roll back
  }
  AccountChange change;
  static_cast<AccountRowsOutcome&>(change) = outcome_of(result);
  // count(*) returns a row even when nothing changed, so the value decides and not the number of
  // rows. With `own`, a 0 can also mean that the session is no longer live or the record is a
  // different one.
  change.found = !change.failed && !result.rows.empty() && pg::field_as_int(result.rows.front().at(0)) == 1;
  return change;
}

AccountListing list_account_rows(pg::Connection& connection) {
  const pg::StatementResult result = pg::run_statement(connection, "SELECT name, record FROM accounts");
  AccountListing listing;
  static_cast<AccountRowsOutcome&>(listing) = outcome_of(result);
  if (listing.failed) return listing;
  listing.accounts.reserve(result.rows.size());
  for (const pg::Row& row : result.rows) {
    // One unreadable row fails the whole listing and drops the accounts gathered so far, so a
    // caller never takes a partial list for a full one.
    if (row.size() != 2 || !row[0] || !row[1]) return {{true, false, "unreadable account row"}, {}};
    listing.accounts.emplace(*row[0], *row[1]);
  }
  return listing;
}

RowCount count_account_rows(pg::Connection& connection) {
  return row_count_of(pg::run_statement(connection, "SELECT count(*) FROM accounts"));
}

// Run once per account by an import: prepared once.
const pg::NamedStatement insert_statement{
    "strov_insert_account",
    "INSERT INTO accounts (name, record) VALUES ($1::text, $2::text) ON CONFLICT (name) DO NOTHING"};

AccountInsert insert_account_row(pg::Connection& connection, std::string_view name, std::string_view record) {
  const pg::StatementResult result =
      pg::run_named(connection, insert_statement, {pg::text_param(name), pg::text_param(record)});
  AccountInsert insert;
  static_cast<AccountRowsOutcome&>(insert) = outcome_of(result);
  // When both `created` and `failed` are false, the name was already there and its record is
  // untouched.
  insert.created = !insert.failed && result.affected_rows == 1;
  return insert;
}

AccountDeletion delete_account_and_world_row(pg::Connection& connection, std::string_view name,
                                             const std::optional<OwnSession>& own) {
  // RETURNING sees the statement's snapshot, taken before the cascade runs.
  const std::string returning = " RETURNING EXISTS (SELECT 1 FROM worlds w WHERE w.name = a.name)";
  // own_session_live expects the name as $1 and the token hash as $3, so the checked record has to
  // sit between them as $2.
  const pg::StatementResult result =
      own ? pg::run_statement(connection,
                              "DELETE FROM accounts a WHERE a.name = $1::text AND a.record = $2::text AND " +
                                  own_session_live + returning,
                              {pg::text_param(name), pg::text_param(own->checked_record),
                               pg::bytes_param(own->token_hash)})
          : pg::run_statement(connection, "DELETE FROM accounts a WHERE a.name = $1::text" + returning,
                              {pg::text_param(name)});
  AccountDeletion deletion;
  static_cast<AccountRowsOutcome&>(deletion) = outcome_of(result);
  // RETURNING gives one row per deleted account, so no row means nothing was deleted.
  deletion.found = !deletion.failed && result.rows.size() == 1;
  // PostgreSQL writes a true boolean as "t" in text form.
  deletion.had_world = deletion.found && result.rows.front().at(0) == std::optional<std::string>("t");
  return deletion;
}

AccountWorldSizes list_account_world_sizes_rows(pg::Connection& connection) {
  // length() of a bytea reads its size from the TOAST header, not the document.
  const pg::StatementResult result = pg::run_statement(
      connection,
      "SELECT a.name, length(w.document) FROM accounts a LEFT JOIN worlds w ON w.name = a.name"
      " ORDER BY a.name COLLATE \"C\"");
  AccountWorldSizes sizes;
  static_cast<AccountRowsOutcome&>(sizes) = outcome_of(result);
  if (sizes.failed) return sizes;
  sizes.accounts.reserve(result.rows.size());
  for (const pg::Row& row : result.rows) {
    // Only the name must be present. The LEFT JOIN gives a NULL length for an account without a
    // world, which stays nullopt, whereas a length of 0 is a world of zero bytes.
    if (row.size() != 2 || !row[0]) return {{true, false, "unreadable account row"}, {}};
    AccountWorldSize entry{.name = *row[0], .world_bytes = std::nullopt};
    if (row[1]) {
      const std::optional<std::int64_t> bytes = pg::field_as_int(row[1]);
      // The sign is checked before the cast, which would turn -1 into 18446744073709551615.
      if (!bytes || *bytes < 0) return {{true, false, "unreadable world size"}, {}};
      entry.world_bytes = static_cast<std::uint64_t>(*bytes);
    }
    sizes.accounts.push_back(std::move(entry));
  }
  return sizes;
}

}  // namespace strov
