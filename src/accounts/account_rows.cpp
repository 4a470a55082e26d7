#include "accounts/account_rows.h"

#include "pg/statement.h"

namespace strov {
namespace {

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
    " SELECT $3::bytea, name, $4::bigint FROM account"};

}  // namespace

AccountRecordLookup find_account_row(pg::Connection& connection, std::string_view name) {
  const pg::StatementResult result = pg::run_named(connection, find_statement, {pg::text_param(name)});
  AccountRecordLookup lookup;
  static_cast<AccountRowsOutcome&>(lookup) = outcome_of(result);
  if (lookup.failed || result.rows.empty()) return lookup;
  if (!result.rows.front().at(0)) return {{true, false, "unreadable account row"}, std::nullopt};
  lookup.record = *result.rows.front()[0];
  return lookup;
}

SignupInsert insert_account_with_session_row(pg::Connection& connection, std::string_view name,
                                             std::string_view record, std::string_view token_hash,
                                             std::int64_t session_ends_at) {
  const pg::StatementResult result =
      pg::run_named(connection, signup_statement,
                    {pg::text_param(name), pg::text_param(record), pg::bytes_param(token_hash),
                     pg::int8_param(session_ends_at)});
  SignupInsert insert;
  static_cast<AccountRowsOutcome&>(insert) = outcome_of(result);
  insert.created = !insert.failed && result.affected_rows == 1;
  return insert;
}

AccountChange delete_account_row(pg::Connection& connection, std::string_view name) {
  const pg::StatementResult result =
      pg::run_statement(connection, "DELETE FROM accounts WHERE name = $1::text", {pg::text_param(name)});
  AccountChange change;
  static_cast<AccountRowsOutcome&>(change) = outcome_of(result);
  change.found = !change.failed && result.affected_rows == 1;
  return change;
}

AccountChange set_account_record_row(pg::Connection& connection, std::string_view name, std::string_view record) {
  // One statement: the record changes and the sessions end together or not at all.
  const pg::StatementResult result = pg::run_statement(
      connection,
      "WITH changed AS (UPDATE accounts SET record = $2::text WHERE name = $1::text RETURNING name),"
      " ended AS (DELETE FROM sessions WHERE user_name IN (SELECT name FROM changed))"
      " SELECT count(*) FROM changed",
      {pg::text_param(name), pg::text_param(record)});
  AccountChange change;
  static_cast<AccountRowsOutcome&>(change) = outcome_of(result);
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
    if (row.size() != 2 || !row[0] || !row[1]) return {{true, false, "unreadable account row"}, {}};
    listing.accounts.emplace(*row[0], *row[1]);
  }
  return listing;
}

RowCount count_account_rows(pg::Connection& connection) {
  return row_count_of(pg::run_statement(connection, "SELECT count(*) FROM accounts"));
}

}  // namespace strov
