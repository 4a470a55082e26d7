/*
 * Runs the admin subcommands against the database instead of the data directory.
 * run_database_command opens the connection, keeps it for the length of the command and passes it
 * to the function for the chosen action. Those shown here let the row functions do the queries and
 * turn their results into printed lines or one error text. A failed query and a missing account
 * are kept apart: the first gives a "database: " message, the second "no account named".
 */
#include "admin/database_commands.h"

#include <algorithm>
#include <vector>

#include "accounts/account_rows.h"
#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "admin/accounts_file.h"
#include "admin/admin_database.h"
#include "admin/check_command.h"
#include "admin/export_command.h"
#include "admin/import_command.h"
#include "admin/list_command.h"
#include "admin/set_password_command.h"
#include "admin/shown_text.h"
#include "worlds/world_rows.h"

namespace strov {
namespace {

std::string database_error(std::string_view error) { return "database: " + std::string(error); }

std::string no_account(std::string_view name) { return "no account named " + shown_name(name); }

}  // namespace

AdminResult run_database_list(pg::Connection& db, bool json, std::ostream& out) {
  const AccountWorldSizes sizes = list_account_world_sizes_rows(db);
  // Tested before anything is written, so a failed query leaves no partial listing on the output.
  if (sizes.failed) return {database_error(sizes.error)};
  std::vector<ListedAccount> listing;
  listing.reserve(sizes.accounts.size());
  // Copied into the type the listing writers take, in the order the query gave.
  for (const AccountWorldSize& account : sizes.accounts) listing.push_back({account.name, account.world_bytes});
  if (json) {
    write_listing_json(out, listing);
  } else {
    write_listing_text(out, listing);
  }
  return {};
}

AdminResult delete_database_account(pg::Connection& db, std::string_view typed_name, std::ostream& out) {
  // Only the name rule is checked here. Whether the account exists is learnt from the deletion
  // itself, so there is no gap between a look-up and the change.
  const AccountLookup account = typed_account_name(typed_name);
  if (!account.error.empty()) return {account.error};
  const AccountDeletion deletion = delete_account_and_world_row(db, account.name);
  // The failure flag must be read before `found`: a failed query says nothing about whether the
  // account exists.
  if (deletion.failed) return {database_error(deletion.error) + "; nothing changed"};
  if (!deletion.found) return {no_account(account.name)};
  out << "deleted " << shown_name(account.name) << (deletion.had_world ? " and its world" : " (it had no world)")
      << '\n';
  return {};
}

AdminResult set_database_password(pg::Connection& db, std::string_view typed_name, std::istream& password_in,
                                  std::ostream* prompt, std::ostream& out) {
  const AccountLookup account = typed_account_name(typed_name);
  if (!account.error.empty()) return {account.error};
  // Asked before the prompt, so nobody types a password for a name that is not there.
  const AccountRecordLookup existing = find_account_row(db, account.name);
  if (existing.failed) return {database_error(existing.error)};
  if (!existing.record) return {no_account(account.name)};

  // An error from reading the password returns before any record is made or written, so the old
  // password stays in force.
  const NewPassword password = read_new_password(account.name, password_in, prompt);
  if (!password.error.empty()) return {password.error};
  // The typed password is turned into a record here, and only that record is handed to the
  // database.
  const AccountChange change = set_account_record_row(db, account.name, make_password_record(password.password));
  if (change.failed) return {database_error(change.error) + "; nothing changed"};
  // Deleted between the look-up and the change.
  if (!change.found) return {no_account(account.name)};
  out << "password set for " << shown_name(account.name) << '\n';
  return {};
}

AdminResult run_database_check(pg::Connection& db, std::ostream& out) {
  // The account list and every world query below run inside this transaction. Without it each
  // query could see a different state, and the counts might not belong together.
  if (std::string error = run_transaction_step(db, kReadSnapshot); !error.empty()) return {database_error(error)};
  const AccountListing accounts = list_account_rows(db);
  if (accounts.failed) return {database_error(accounts.error)};

  std::vector<std::string> findings;
  std::vector<std::string> names;
  names.reserve(accounts.accounts.size());
  for (const auto& [name, record] : accounts.accounts) names.push_back(name);
  std::sort(names.begin(), names.end());
  // Each account is tested for both its name and its record, so one account can add two findings.
  for (const std::string& name : names) {
    if (name_problem(name)) {
      findings.push_back("accounts: account \"" + shown_name(name) +
                         "\": a name signup cannot make, so nobody can log in to it");
    }
    if (!is_usable_record(accounts.accounts.at(name))) {
      findings.push_back("accounts: account \"" + shown_name(name) +
                         "\": a password record the server cannot check, so nobody can log in to it");
    }
  }

  std::size_t worlds = 0;
  // Holds the name of the last world read; empty means start at the first. Each round asks for the
  // world after it, so only one document is held at a time however many there are.
  std::optional<std::string> after;
  while (true) {
    NextWorldRow world = next_world_row(db, after);
    if (world.failed) return {database_error(world.error)};
    // No user in a result that did not fail marks the end of the worlds.
    if (!world.user) break;
    if (std::string_view problem = world_document_problem(world.document); !problem.empty()) {
      findings.push_back("worlds: \"" + shown_name(*world.user) + "\": " + std::string(problem));
    } else {
      ++worlds;
    }
    // Moved only after the finding above has used the name. Leaving this out would fetch the same
    // world again without end.
    after = std::move(world.user);
  }
  // The transaction only read, so there is nothing to commit, and the findings are already in
  // memory whatever this returns.
  run_transaction_step(db, "ROLLBACK");

  // Printed after the walk, so a query that fails midway gives its error alone, without a partial
  // list.
  for (const std::string& finding : findings) out << finding << '\n';
  if (findings.empty()) {
    out << "ok: " << counted(names.size(), "account") << ", " << counted(worlds, "world") << '\n';
    return {};
  }
  return {"check: " + counted(findings.size(), "problem") + " found"};
}

AdminResult run_database_command(const AdminCommand& command, const std::string& conninfo, std::istream& in,
                                 std::ostream* prompt, std::ostream& out) {
  AdminDatabase database = open_admin_database(conninfo);
  if (!database.connection) {
    // For check, the newer schema is printed as a finding and counted as the one problem, in the
    // same form as the other checks. The remaining subcommands return the text as their error.
    // Other failures to open are errors for check too.
    if (database.schema_newer && command.action == AdminAction::check) {
      out << "schema: " << database.error << '\n';
      return {"check: 1 problem found"};
    }
    return {database.error};
  }
  // Refers into `database`, which must therefore stay alive until the command returns.
  pg::Connection& db = *database.connection;
  switch (command.action) {
    case AdminAction::list:
      return run_database_list(db, command.json, out);
    case AdminAction::remove:
      return delete_database_account(db, command.name, out);
    case AdminAction::set_password:
      return set_database_password(db, command.name, in, prompt, out);
    case AdminAction::check:
      return run_database_check(db, out);
    case AdminAction::import_dir:
      return import_data_dir(db, command.dir, command.replace, out);
    case AdminAction::export_dir:
      return export_data_dir(db, command.dir, out);
  }
  // Reached only when the action matches none of the cases above.
  return {"unknown command"};
}

}  // namespace strov
