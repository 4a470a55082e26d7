#include "admin/run_command.h"

#include "admin/check_command.h"
#include "admin/delete_command.h"
#include "admin/list_command.h"
#include "admin/set_password_command.h"
#include "files/data_dir_lock.h"
#include "os/log.h"

namespace strov {
namespace {

std::string shown_dir(const std::string& data_dir) { return data_dir.empty() ? "." : data_dir; }

}  // namespace

AdminResult run_admin_command(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                              std::istream& in, std::ostream* prompt, std::ostream& out) {
  const DataDirLocking locking = lock_data_dir(data_dir, LockWait::fail_if_held);
  if (locking.error == std::errc::operation_would_block) {
    return {"the data directory is in use by a running server (" + data_dir_lock_path(data_dir).string() +
            " is locked); stop it first"};
  }
  if (locking.error == std::errc::no_such_file_or_directory) {
    return {"no data directory at " + shown_dir(data_dir) + " (set STROV_DATA)"};
  }
  if (locking.error) {
    return {"can't lock " + data_dir_lock_path(data_dir).string() + ": " + os_error_text(locking.error)};
  }

  switch (command.action) {
    case AdminAction::list:
      return run_list(dir, command.json, out);
    case AdminAction::remove:
      return delete_account(dir, command.name, out);
    case AdminAction::set_password:
      return set_password(dir, command.name, in, prompt, out);
    case AdminAction::check:
      return run_check(dir, out);
  }
  return {"unknown command"};
}

}  // namespace strov
