/*
 * Loads a data directory into the database inside one transaction. import_data_dir locks the
 * directory, reads and sorts the accounts, and lists the stray entries of worlds/ before it sends
 * BEGIN, so a fault found by then leaves the database untouched. insert_rows works within that
 * transaction and hands back an error text; a non-empty one makes the caller roll back. Skips and
 * totals are printed at the end.
 */
#include "admin/import_command.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

#include "accounts/account_rows.h"
#include "accounts/credentials.h"
#include "admin/accounts_file.h"
#include "admin/admin_database.h"
#include "admin/check_command.h"
#include "admin/dir_lock.h"
#include "admin/shown_text.h"
#include "files/file_read.h"
#include "os/log.h"
#include "text/utf8.h"
#include "worlds/world_rows.h"
#include "worlds/world_store.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view world_suffix = ".json";
// How many taken names a refusal lists before it only counts them.
constexpr std::size_t shown_taken_names = 10;

// The entries of worlds/ that are no world of `imported`, each with why;
// none when worlds/ does not exist (no server started there).
struct SkippedEntry {
  std::string name;
  std::string why;
};

std::vector<SkippedEntry> entries_not_imported(const fs::path& worlds_dir, const std::set<std::string>& imported,
                                               std::string& error) {
  std::vector<SkippedEntry> skipped;
  std::error_code listing;
  // The error_code forms don't throw: a failed open or step ends the loop with `listing` set, so a
  // listing cut short is reported below and not taken for a complete one.
  for (fs::directory_iterator it(worlds_dir, listing), end; !listing && it != end; it.increment(listing)) {
    const std::string name = it->path().filename().string();
    // "ann.json" gives the user "ann". A file called just ".json" is no longer than the suffix, so
    // it has no user and counts as "not a world file".
    const bool world_name = name.ends_with(world_suffix) && name.size() > world_suffix.size();
    const std::string user = world_name ? name.substr(0, name.size() - world_suffix.size()) : std::string();
    if (world_name && imported.contains(user)) continue;
    // A world whose name fails name_problem is also called "not a world file", even if users.json
    // has an account of that name, because `imported` holds usable names only.
    skipped.push_back({name, world_name && !name_problem(user) ? "a world with no account" : "not a world file"});
  }
  if (listing && listing != std::errc::no_such_file_or_directory) {
    error = "can't list " + worlds_dir.string() + ": " + os_error_text(listing);
  }
  std::sort(skipped.begin(), skipped.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return skipped;
}

// With 12 taken names the count says 12, the first ten are listed and ", ..." stands for the other
// two; with exactly ten nothing is added.
std::string taken_refusal(const std::vector<std::string>& taken) {
  std::string text = counted(taken.size(), "name") + " the database has already: ";
  for (std::size_t i = 0; i < taken.size() && i < shown_taken_names; ++i) {
    if (i > 0) text += ", ";
    text += shown_name(taken[i]);
  }
  if (taken.size() > shown_taken_names) text += ", ...";
  return text + "; nothing imported (--replace replaces those accounts)";
}

struct Imported {
  std::string error;  // empty when every row went in
  std::size_t replaced = 0;
  std::size_t worlds = 0;
};

// The rows of `names` (sorted) and their worlds, inside the caller's transaction.
Imported insert_rows(pg::Connection& db, const UserStore& accounts, const std::vector<std::string>& names,
                     const WorldStore& worlds, bool replace) {
  Imported result;
  std::vector<std::string> taken;
  // All account rows go in before any world is read. A taken name is noted and the loop goes on,
  // so the refusal can name every clash and not just the first.
  for (const std::string& name : names) {
    if (replace) {
      const AccountChange deleted = delete_account_row(db, name);
      if (deleted.failed) return {"database: " + deleted.error + "; nothing imported"};
      // A name the database didn't have is simply inserted and not counted as replaced.
      if (deleted.found) ++result.replaced;
    }
    const AccountInsert inserted = insert_account_row(db, name, accounts.at(name));
    if (inserted.failed) return {"database: " + inserted.error + "; nothing imported"};
    if (!inserted.created) taken.push_back(name);
  }
  // Rows already inserted for free names are undone by the caller's ROLLBACK, which this non-empty
  // error sets off.
  if (!taken.empty()) return {taken_refusal(taken)};

  for (const std::string& name : names) {
    const fs::path file = worlds.file_for(name);
    const FileRead world = read_whole_file(file);
    // An account without a world file is normal: its row stays and it adds nothing to the world
    // count.
    if (world.error == std::errc::no_such_file_or_directory) continue;
    if (world.error) return {"can't read " + file.string() + ": " + os_error_text(world.error) + "; nothing imported"};
    if (!is_valid_utf8(world.bytes)) {
      return {file.string() + ": not valid UTF-8, which no server serves (see check); nothing imported"};
    }
    const WorldRowSave saved = save_world_row(db, name, world.bytes);
    if (saved.failed || saved.account_gone) {
      return {"database: " + (saved.failed ? saved.error : "the account went while importing") + "; nothing imported"};
    }
    ++result.worlds;
  }
  return result;
}

}  // namespace

AdminResult import_data_dir(pg::Connection& db, const std::string& dir, bool replace, std::ostream& out) {
  const AdminDirLock locked = lock_for_admin(dir);
  if (!locked.error.empty()) return {locked.error};
  const fs::path root(dir);
  AccountsRead read = read_accounts(root / "users.json");
  if (!read.error.empty()) return {std::move(read.error)};

  std::vector<std::string> names;
  std::vector<std::string> unusable_names;
  for (const auto& [name, record] : read.accounts) (name_problem(name) ? unusable_names : names).push_back(name);
  std::sort(names.begin(), names.end());
  std::sort(unusable_names.begin(), unusable_names.end());
  std::string error;
  const std::vector<SkippedEntry> skipped =
      entries_not_imported(root / "worlds", std::set<std::string>(names.begin(), names.end()), error);
  if (!error.empty()) return {error + "; nothing imported"};

  if (std::string begun = run_transaction_step(db, "BEGIN"); !begun.empty()) return {"database: " + begun};
  const Imported imported = insert_rows(db, read.accounts, names, WorldStore{dir}, replace);
  if (!imported.error.empty()) {
    run_transaction_step(db, "ROLLBACK");
    return {imported.error};
  }
  if (std::string committed = run_transaction_step(db, "COMMIT"); !committed.empty()) {
    return {"database: " + committed + "; nothing imported"};
  }

  // Nothing goes to `out` until COMMIT has succeeded, so a failed import reports its error alone.
  for (const std::string& name : unusable_names) {
    out << "skipped account \"" << shown_name(name) << "\": a name signup cannot make\n";
  }
  for (const SkippedEntry& entry : skipped) out << "skipped worlds/" << shown_name(entry.name) << ": " << entry.why << '\n';
  // names.size() is also the number of rows inserted, since a name that didn't go in would have
  // ended the import with an error.
  out << "imported " << counted(names.size(), "account");
  if (replace) out << " (" << imported.replaced << " replaced)";
  out << " and " << counted(imported.worlds, "world") << " from " << dir << '\n';
  return {};
}

}  // namespace strov
