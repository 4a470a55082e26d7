// `set-password NAME`: a new password for an account, read from standard
// input so that it never shows in a process listing or a shell's history.

#ifndef STROV_ADMIN_SET_PASSWORD_COMMAND_H_
#define STROV_ADMIN_SET_PASSWORD_COMMAND_H_

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "accounts/user_store.h"
#include "admin/admin_dir.h"

namespace strov {

// The first line of `in` without its line feed, byte for byte otherwise
// (spaces and a carriage return are part of the password); the text up to
// the end when no line feed comes. None when `in` holds nothing at all.
std::optional<std::string> read_password_line(std::istream& in);

struct NewPassword {
  std::string password;
  std::string error;  // empty when `password` keeps signup's password rule
};

// Asks for `name`'s new password on `prompt` (when given: a person at a
// terminal), reads it with read_password_line and applies signup's password
// rule; an error says what was wrong and that nothing changed.
NewPassword read_new_password(std::string_view name, std::istream& password_in, std::ostream* prompt);

// Checks the account exists, reads the password from `password_in` (after
// writing "new password for <name>: " to `prompt` when it is given: a
// person at a terminal), applies
// signup's password rule, and rewrites the accounts file with a fresh
// Argon2id record of the server's own settings in place of the old one.
// Writes one line to `out` on success; any error changes nothing.
AdminResult set_password(const AdminDir& dir, std::string_view typed_name, std::istream& password_in,
                         std::ostream* prompt, std::ostream& out);

// The rewrite of set_password with a record already made: for a password
// read while a server ran, which stopped before it could take the change.
AdminResult write_password_record(const AdminDir& dir, std::string_view typed_name, const UserRecord& record,
                                  std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_SET_PASSWORD_COMMAND_H_
