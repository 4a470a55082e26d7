/*
 * Deletes an account in two steps, files first and record second. The typed name is looked up in
 * the accounts file, the world's files are removed, and only then is the account taken out of the
 * loaded accounts and the rest saved. Each failing step returns its own message, so no later step
 * runs after it.
 */
#include "admin/delete_command.h"

#include "admin/accounts_file.h"
#include "admin/shown_text.h"
#include "files/atomic_file.h"
#include "os/log.h"

namespace strov {

AdminResult delete_account(const AdminDir& dir, std::string_view typed_name, std::ostream& out) {
  AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return {std::move(read.error)};
  const AccountLookup account = find_account(read.accounts, typed_name);
  if (!account.error.empty()) return {account.error};
  // Asked before any file is removed, so an obstacle to rewriting users.json stops the command
  // while the world still exists.
  if (std::string problem = rewrite_problem(dir.users_file); !problem.empty()) return {std::move(problem)};

  const std::filesystem::path world = dir.worlds.file_for(account.name);
  const std::filesystem::path leftover = temporary_path_for(world);
  bool had_world = false;
  for (const std::filesystem::path& file : {leftover, world}) {
    const FileRemoval removal = remove_file_durably(file);
    if (removal.error) {
      return {"can't remove " + file.string() + ": " + os_error_text(removal.error) + "; account " +
              shown_name(account.name) + " kept"};
    }
    // Only the world file counts here: removing just a leftover temporary file is still reported
    // as "it had no world".
    if (file == world) had_world = removal.existed;
  }

  read.accounts.erase(account.name);
  if (std::error_code error = save_users(read.accounts, dir.users_file)) {
    return {"users.json write failed: " + os_error_text(error) + "; the world of " + shown_name(account.name) +
            " is gone; if list still shows the account, run delete again"};
  }
  out << "deleted " << shown_name(account.name) << (had_world ? " and its world" : " (it had no world)") << '\n';
  return {};
}

}  // namespace strov
