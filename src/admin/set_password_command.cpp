/*
 * Replaces an account's password record, from prompt to saved file. set_password looks the account
 * up, has read_new_password take and check one line, then hands the new record to
 * write_password_record, which loads the accounts again and saves them. Failures travel back as a
 * non-empty error string.
 */
#include "admin/set_password_command.h"

#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "admin/accounts_file.h"
#include "admin/shown_text.h"
#include "os/log.h"

namespace strov {

std::optional<std::string> read_password_line(std::istream& in) {
  std::string line;
  // Input that ends without a line feed still gives its text, and a bare line feed gives an empty
  // password rather than none.
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  return line;
}

NewPassword read_new_password(std::string_view name, std::istream& password_in, std::ostream* prompt) {
  if (prompt != nullptr) *prompt << "new password for " << shown_name(name) << ": " << std::flush;
  std::optional<std::string> password = read_password_line(password_in);
  if (!password) return {{}, "no password on standard input; nothing changed"};
  Credentials credentials{.name = std::string(name), .password = std::move(*password)};
  if (std::optional<std::string_view> problem = credentials_problem(credentials)) {
    return {{},
            std::string(*problem) + " (" + std::to_string(min_password_bytes) + " to " +
                std::to_string(max_password_bytes) + " bytes); nothing changed"};
  }
  return {std::move(credentials.password), {}};
}

AdminResult set_password(const AdminDir& dir, std::string_view typed_name, std::istream& password_in,
                         std::ostream* prompt, std::ostream& out) {
  // These checks come before the prompt, so nobody types a password for an account that does not
  // exist.
  AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return {std::move(read.error)};
  const AccountLookup account = find_account(read.accounts, typed_name);
  if (!account.error.empty()) return {account.error};
  if (std::string problem = rewrite_problem(dir.users_file); !problem.empty()) return {std::move(problem)};

  const NewPassword password = read_new_password(account.name, password_in, prompt);
  if (!password.error.empty()) return {password.error};

  // Waiting for input can take long, so the accounts read above are not written back: the file is
  // read anew, which keeps changes saved meanwhile.
  return write_password_record(dir, account.name, make_password_record(password.password), out);
}

AdminResult write_password_record(const AdminDir& dir, std::string_view typed_name, const UserRecord& record,
                                  std::ostream& out) {
  AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return {std::move(read.error)};
  const AccountLookup account = find_account(read.accounts, typed_name);
  if (!account.error.empty()) return {account.error};
  if (std::string problem = rewrite_problem(dir.users_file); !problem.empty()) return {std::move(problem)};
  // Replaces the whole record under the name the lookup gave; the other accounts go back as just
  // read.
  read.accounts.insert_or_assign(account.name, record);
  if (std::error_code error = save_users(read.accounts, dir.users_file)) {
    return {"users.json write failed: " + os_error_text(error)};
  }
  out << "password set for " << shown_name(account.name) << '\n';
  return {};
}

}  // namespace strov
