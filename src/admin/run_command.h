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
// lets the lock go; while this holds it, a server cannot start on the
// directory. While a server (or another admin command) holds the lock:
// - list and check read the files without it: each is replaced whole by a
//   rename, so each read is whole (check then leaves out what a save in
//   progress shows, see check_data_dir);
// - delete and set-password go through the server's control socket, since
//   the server keeps every account in memory and would write its own copy
//   back over a change made in the file (see change_on_running_server for a
//   server that stops meanwhile, and for one without a socket: refused).
// `in` is standard input (the new password), `prompt` where to ask for it,
// if anywhere; `out` gets the command's report. Import and export need a
// database and are refused here.
AdminResult run_admin_command(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                              std::istream& in, std::ostream* prompt, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_RUN_COMMAND_H_
