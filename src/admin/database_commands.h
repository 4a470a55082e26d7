// The subcommands on the database named by STROV_DATABASE_URL. No lock and
// no stopped server is needed: every change is one committed statement that
// every server sees at its next query, and a server caches no account or
// world across requests. Output and messages are those of the data
// directory's subcommands, with "accounts" and "worlds" (the tables) where
// those name files.

#ifndef STROV_ADMIN_DATABASE_COMMANDS_H_
#define STROV_ADMIN_DATABASE_COMMANDS_H_

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "admin/admin_dir.h"
#include "admin/run_command.h"
#include "pg/connection.h"

namespace strov {

// `list`: sizes from length(document), never the documents.
AdminResult run_database_list(pg::Connection& db, bool json, std::ostream& out);

// `delete NAME`: the account's row, and with it (by the foreign keys'
// cascade) its sessions on every server and its world.
AdminResult delete_database_account(pg::Connection& db, std::string_view typed_name, std::ostream& out);

// `set-password NAME`: the new record and the end of every session of the
// account in one statement, so no session opened with the old password
// outlives the change.
AdminResult set_database_password(pg::Connection& db, std::string_view typed_name, std::istream& password_in,
                                  std::ostream* prompt, std::ostream& out);

// `check`, in one snapshot: accounts whose name signup cannot make or whose
// record the server cannot check, by name ("accounts: account \"<name>\":
// ..."), then worlds a PUT would refuse, read one at a time ("worlds:
// \"<name>\": not one JSON value").
AdminResult run_database_check(pg::Connection& db, std::ostream& out);

// Opens the database (see admin_database.h) and runs `command` on it. A
// schema newer than this program's is a finding of check and an error of
// every other subcommand.
AdminResult run_database_command(const AdminCommand& command, const std::string& conninfo, std::istream& in,
                                 std::ostream* prompt, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_DATABASE_COMMANDS_H_
