// One subcommand run on a data directory, under the directory's lock, or on
// the database (see database_commands.h).

#ifndef STROV_ADMIN_RUN_COMMAND_H_
#define STROV_ADMIN_RUN_COMMAND_H_

#include <istream>
#include <ostream>
#include <string>

#include "admin/admin_dir.h"

namespace strov {

enum class AdminAction { list, remove, set_password, check, import_dir, export_dir };

struct AdminCommand {
  AdminAction action = AdminAction::check;
  std::string name;      // remove, set_password: the account, as typed
  bool json = false;     // list: machine-readable output
  std::string dir;       // import_dir, export_dir: the data directory read or written
  bool replace = false;  // import_dir: accounts of the same name in the database give way
};

// Takes the data directory's lock without waiting, then runs `command` and
// lets the lock go. While a server (or another admin command) holds the
// lock this refuses at once and touches nothing: the server keeps every
// account in memory and would write its own copy back over any change. And
// while this holds it, a server cannot start on the directory. `in` is
// standard input (the new password), `prompt` where to ask for it, if
// anywhere; `out` gets the command's report. Import and export need a
// database and are refused here.
AdminResult run_admin_command(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                              std::istream& in, std::ostream* prompt, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_RUN_COMMAND_H_
