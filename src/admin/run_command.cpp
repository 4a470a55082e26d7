#include "admin/run_command.h"

#include "admin/check_command.h"
#include "admin/delete_command.h"
#include "admin/dir_lock.h"
#include "admin/list_command.h"
#include "admin/set_password_command.h"

namespace strov {

AdminResult run_admin_command(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                              std::istream& in, std::ostream* prompt, std::ostream& out) {
  if (command.action == AdminAction::import_dir) return {"import needs STROV_DATABASE_URL, the database to fill"};
  if (command.action == AdminAction::export_dir) return {"export needs STROV_DATABASE_URL, the database to read"};
  const AdminDirLock locked = lock_for_admin(data_dir);
  if (!locked.error.empty()) return {locked.missing ? locked.error + " (set STROV_DATA)" : locked.error};

  switch (command.action) {
    case AdminAction::list:
      return run_list(dir, command.json, out);
    case AdminAction::remove:
      return delete_account(dir, command.name, out);
    case AdminAction::set_password:
      return set_password(dir, command.name, in, prompt, out);
    case AdminAction::check:
      return run_check(dir, out);
    case AdminAction::import_dir:
    case AdminAction::export_dir:
      break;
  }
  return {"unknown command"};
}

}  // namespace strov
