// The accounts file as the admin command reads it, and the account a name
// typed on its command line stands for.

#ifndef STROV_ADMIN_ACCOUNTS_FILE_H_
#define STROV_ADMIN_ACCOUNTS_FILE_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "accounts/user_store.h"

namespace strov {

struct AccountsRead {
  UserStore accounts;
  std::string error;  // empty when `accounts` is what the file holds
};

// The accounts in `users_file`, read as the server reads them at start-up
// (a missing file holds none), but never moved aside: a file that cannot be
// read or does not load is an error, so nothing is written over it.
AccountsRead read_accounts(const std::filesystem::path& users_file);

// Empty when this process may rewrite `users_file`; otherwise why not: the
// file belongs to another user, and the rewritten file would belong to this
// one, which the server (running as the owner) could then not read. A
// missing file has no owner to keep.
std::string rewrite_problem(const std::filesystem::path& users_file);

struct AccountLookup {
  std::string name;   // the account's name in the file
  std::string error;  // empty when `name` is an account
};

// The account `typed` names, taken as signup takes a name (trimmed and
// lower-cased); an error when that breaks the name rule or names no account.
// The rule is checked first because the name becomes a file name under
// worlds/: an account in a hand-edited file under a name signup could not
// make is never acted on here.
AccountLookup find_account(const UserStore& accounts, std::string_view typed);

// The name `typed` stands for, taken as signup takes a name; an error when
// that breaks the name rule. Whether an account has it is the caller's to
// find out.
AccountLookup typed_account_name(std::string_view typed);

}  // namespace strov

#endif  // STROV_ADMIN_ACCOUNTS_FILE_H_
