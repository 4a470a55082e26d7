/*
 * Copies the database's accounts and worlds into a fresh data directory. export_data_dir has the
 * target checked or made, locks it, opens a read snapshot and lets write_directory do the copying.
 * Errors travel up as text, and once writing has begun the outermost function adds that the
 * directory is incomplete. Skipped names are collected on the way and printed only after the whole
 * export has succeeded.
 */
#include "admin/export_command.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "accounts/account_rows.h"
#include "accounts/credentials.h"
#include "accounts/user_store.h"
#include "admin/admin_database.h"
#include "admin/check_command.h"
#include "admin/dir_lock.h"
#include "admin/shown_text.h"
#include "files/atomic_file.h"
#include "files/private_dirs.h"
#include "os/log.h"
#include "worlds/world_rows.h"
#include "worlds/world_store.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

// Why `dir` cannot take an export; empty when it can (made when missing).
std::string prepare_directory(const fs::path& dir) {
  std::error_code error;
  // symlink_status doesn't follow a link, so a dangling link counts as existing and is refused
  // below as not a directory, instead of being taken for a path to create.
  const bool existed = fs::exists(fs::symlink_status(dir, error));
  if (existed) {
    if (!fs::is_directory(dir, error)) return dir.string() + " is not a directory";
    if (!fs::is_empty(dir, error) || error) {
      return dir.string() + (error ? ": " + os_error_text(error) : " is not empty") +
             "; export writes only into a new or empty directory";
    }
  } else if (std::error_code made = make_private_directories(dir)) {
    return "can't create " + dir.string() + ": " + os_error_text(made);
  }
  const OthersMayWrite others = others_may_write(dir);
  if (others.error) return "can't look at " + dir.string() + ": " + os_error_text(others.error);
  if (others.writable) return dir.string() + " is writable by others, which no server starts on";
  if (!existed) {
    // The new directory's entry in its parent, for a crash after the export.
    if (std::error_code synced = sync_directory(dir.parent_path())) {
      return "can't sync " + dir.parent_path().string() + ": " + os_error_text(synced);
    }
  }
  return {};
}

// What write_directory hands back. The counts and names mean something only when `error` is empty,
// since failed() returns them blank.
struct Exported {
  std::string error;  // empty when every file is written
  std::size_t accounts = 0;
  std::size_t worlds = 0;
  std::vector<std::string> skipped;  // names signup cannot make
};

Exported failed(std::string error) { return {std::move(error), 0, 0, {}}; }

// The accounts file's text, in the form a server writes, with the accounts
// in name order, so two exports of the same accounts are the same file.
std::string sorted_users_file_text(const UserStore& accounts) {
  // Pointers to the store's own entries, so sorting moves no records; they hold only while
  // `accounts` stays unchanged.
  std::vector<const std::pair<const std::string, UserRecord>*> sorted;
  sorted.reserve(accounts.size());
  std::size_t bytes = 4;
  for (const auto& account : accounts) {
    sorted.push_back(&account);
    // For example, one account with a 5-byte name and a record of size 95 adds 110 to the starting
    // 4, giving 114; the reserve below is then 114 + 14 = 128.
    bytes += account.first.size() + account.second.size() + 10;
  }
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string text = "{}";
  // Roomy enough that no line appended below moves the text.
  text.reserve(bytes + bytes / 8);
  // Each call gets a store of one account, so the order of the text is that of `sorted` and not
  // the store's own iteration order.
  for (const auto* account : sorted) append_users_file_lines(text, UserStore{{account->first, account->second}});
  return text;
}

// Writes the directory's content from the caller's snapshot.
Exported write_directory(pg::Connection& db, const fs::path& dir) {
  Exported result;
  AccountListing listing = list_account_rows(db);
  if (listing.failed) return failed("database: " + listing.error);
  UserStore accounts;
  for (auto& [name, record] : listing.accounts) {
    if (name_problem(name)) {
      result.skipped.push_back(name);
    } else {
      accounts.emplace(name, std::move(record));
    }
  }
  listing.accounts = {};
  std::sort(result.skipped.begin(), result.skipped.end());

  const fs::path worlds_dir = dir / "worlds";
  if (std::error_code made = make_private_directories(worlds_dir)) {
    return failed("can't create " + worlds_dir.string() + ": " + os_error_text(made));
  }
  if (std::error_code synced = sync_directory(dir)) return failed("can't sync " + dir.string() + ": " + os_error_text(synced));
  const WorldStore worlds{dir.string()};
  // The last user read, from which the next call goes on. With worlds for "ann" and "bob" the
  // calls pass no name, then "ann", then "bob", and the last one returns no user, which ends the
  // loop.
  std::optional<std::string> after;
  while (true) {
    NextWorldRow world = next_world_row(db, after);
    if (world.failed) return failed("database: " + world.error);
    if (!world.user) break;
    // `accounts` holds only names that passed name_problem, so no other name reaches file_for and
    // becomes a path.
    if (accounts.contains(*world.user)) {
      const fs::path file = worlds.file_for(*world.user);
      if (std::error_code error = replace_file_atomically(file, world.document)) {
        return failed("can't write " + file.string() + ": " + os_error_text(error));
      }
      ++result.worlds;
    }
    // Moves on for a world that was not written too; otherwise the loop would ask for that same
    // row again without end.
    after = std::move(world.user);
  }
  // Written after the last world, so a failure above leaves a directory without users.json.
  if (std::error_code error = replace_file_atomically(dir / "users.json", sorted_users_file_text(accounts))) {
    return failed("can't write " + (dir / "users.json").string() + ": " + os_error_text(error));
  }
  result.accounts = accounts.size();
  return result;
}

}  // namespace

AdminResult export_data_dir(pg::Connection& db, const std::string& dir, std::ostream& out) {
  if (std::string problem = prepare_directory(dir); !problem.empty()) return {problem};
  // Comes after prepare_directory because lock_for_admin treats a missing directory as an error
  // and doesn't make it.
  const AdminDirLock locked = lock_for_admin(dir);
  if (!locked.error.empty()) return {locked.error};

  if (std::string error = run_transaction_step(db, kReadSnapshot); !error.empty()) return {"database: " + error};
  const Exported exported = write_directory(db, dir);
  // Ends the snapshot after success and failure alike. The export only reads the database, so
  // there is nothing to commit.
  run_transaction_step(db, "ROLLBACK");
  if (!exported.error.empty()) return {exported.error + "; " + dir + " is incomplete: remove it and export again"};

  for (const std::string& name : exported.skipped) {
    out << "skipped account \"" << shown_name(name) << "\": a name signup cannot make\n";
  }
  out << "exported " << counted(exported.accounts, "account") << " and " << counted(exported.worlds, "world")
      << " to " << dir << '\n';
  return {};
}

}  // namespace strov
