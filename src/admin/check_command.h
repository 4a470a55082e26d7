// `check`: whether the data directory is sound, read without changing
// anything (an accounts file that does not load stays where it is).

#ifndef STROV_ADMIN_CHECK_COMMAND_H_
#define STROV_ADMIN_CHECK_COMMAND_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "admin/admin_dir.h"

namespace strov {

// Everything found wrong, one line each, "<path in the data directory>:
// <what>", in this order:
// - users.json that cannot be read or does not load as accounts (a missing
//   one is an empty directory's and fine);
// - by account name: a name signup could not make (nobody can log in to
//   it), a record check_password cannot use (nobody can log in to it);
// - at the top, by file name: "users.json.unusable-*" files the server set
//   aside, and leftover ".tmp" files;
// - in worlds/, by file name: leftover ".tmp" files, worlds the server set
//   aside at a signup because they had no account ("<name>.json.orphan-*"),
//   worlds of no account (not reported when users.json does not load),
//   worlds that are not valid
//   UTF-8 or not one JSON value (what a PUT would refuse), worlds that
//   cannot be read, and entries that are no world at all.
// Names from users.json and from the directory are shown as shown_name
// writes them.
struct CheckReport {
  std::vector<std::string> findings;
  std::size_t accounts = 0;  // in users.json, when it loads
  std::size_t worlds = 0;    // world files whose account exists
};

// With `server_running` (the lock is held: the files are read without it),
// what a write in progress shows is no finding: ".tmp" files (the server's
// save of them is under way, and its next save replaces a leftover one), a
// world removed between the listing and its read (a delete under way), and a
// world whose account users.json gained after it was read (a signup and its
// first save meanwhile: users.json is read again before such a finding).
CheckReport check_data_dir(const AdminDir& dir, bool server_running = false);

// Why a stored world is not one a PUT would accept ("not valid UTF-8", "not
// one JSON value"); empty when it is.
std::string_view world_document_problem(std::string_view bytes);

// "<count> <noun>", with an "s" unless the count is 1.
std::string counted(std::size_t count, std::string_view noun);

// Writes each finding, or one "ok" line with the counts when there are none;
// an error (saying how many were found) unless there are none.
AdminResult run_check(const AdminDir& dir, std::ostream& out, bool server_running = false);

}  // namespace strov

#endif  // STROV_ADMIN_CHECK_COMMAND_H_
