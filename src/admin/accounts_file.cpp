/*
 * Reads the accounts file into a store, and turns a typed name into an account name. Failures
 * travel as text in the result's error string, so a caller tests that before it uses the other
 * field. find_account passes the typed name through typed_account_name first and looks in the
 * store only when the name rule held.
 */
#include "admin/accounts_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "accounts/credentials.h"
#include "admin/shown_text.h"
#include "files/file_read.h"
#include "os/log.h"

namespace strov {

AccountsRead read_accounts(const std::filesystem::path& users_file) {
  AccountsRead result;
  FileRead file = read_whole_file(users_file);
  if (file.error == std::errc::no_such_file_or_directory) return result;
  if (file.error) {
    result.error = "can't read " + users_file.string() + ": " + os_error_text(file.error);
    return result;
  }
  std::optional<UserStore> accounts = accounts_of_users_file(file.bytes);
  if (!accounts) {
    result.error = users_file.string() + " does not load as accounts (see check); nothing changed";
    return result;
  }
  result.accounts = std::move(*accounts);
  return result;
}

std::string rewrite_problem(const std::filesystem::path& users_file) {
  struct stat info;
  // A stat that fails, for whatever reason, also gives the empty answer, so a text comes back only
  // when another owner was really seen.
  if (::stat(users_file.c_str(), &info) != 0 || info.st_uid == ::geteuid()) return {};
  return users_file.string() + " belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
         std::to_string(::geteuid()) + "): the server could not read the file this would write; run as its owner";
}

AccountLookup find_account(const UserStore& accounts, std::string_view typed) {
  AccountLookup result = typed_account_name(typed);
  if (result.error.empty() && find_user(accounts, result.name) == nullptr) {
    result.error = "no account named " + shown_name(result.name);
    // The message above needs the name, so it is cleared last; a result with an error then carries
    // no name.
    result.name.clear();
  }
  return result;
}

AccountLookup typed_account_name(std::string_view typed) {
  AccountLookup result;
  std::string name = canonical_name(typed);
  if (std::optional<std::string_view> problem = name_problem(name)) {
    result.error = "not a user name: \"" + shown_name(name) + "\" (" + std::string(*problem) + ")";
  } else {
    result.name = std::move(name);
  }
  return result;
}

}  // namespace strov
