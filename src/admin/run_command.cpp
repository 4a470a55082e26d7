#include "admin/run_command.h"

#include <string.h>

#include <chrono>
#include <thread>
#include <variant>

#include "accounts/control_protocol.h"
#include "accounts/password_hash.h"
#include "admin/accounts_file.h"
#include "admin/check_command.h"
#include "admin/control_client.h"
#include "admin/delete_command.h"
#include "admin/dir_lock.h"
#include "admin/list_command.h"
#include "admin/set_password_command.h"

namespace strov {
namespace {

using Clock = std::chrono::steady_clock;

// A server takes the lock a moment before it makes its control socket, and
// one that stops lets go of both: for this long a held lock with no socket
// is looked at again before it counts as a server too old to have one.
constexpr auto socket_wait = std::chrono::seconds(2);
constexpr auto socket_poll = std::chrono::milliseconds(100);

// The request for `command`, with everything checked that can be checked
// here, so that the messages are those of the command without a server. A
// new password is read and hashed here: it never crosses the socket.
std::variant<ControlRequest, AdminResult> control_request_for(const AdminCommand& command, const AdminDir& dir,
                                                              std::istream& in, std::ostream* prompt) {
  ControlRequest request;
  if (command.action == AdminAction::remove) {
    const AccountLookup typed = typed_account_name(command.name);
    if (!typed.error.empty()) return AdminResult{typed.error};
    request.user = typed.name;
    return request;
  }
  // The file is replaced whole by a rename, so this read is whole too.
  const AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return AdminResult{read.error};
  const AccountLookup account = find_account(read.accounts, command.name);
  if (!account.error.empty()) return AdminResult{account.error};
  NewPassword password = read_new_password(account.name, in, prompt);
  if (!password.error.empty()) return AdminResult{password.error};
  request.op = ControlOp::set_password;
  request.user = account.name;
  request.record = make_password_record(password.password);
  ::explicit_bzero(password.password.data(), password.password.size());
  return request;
}

// delete and set-password while the lock is held: through the server's
// control socket. When nothing listens there, the server may have stopped
// since the lock was tried (then the lock is free now and the change is made
// in the files, as with no server) or not have made its socket yet; past
// `socket_wait`, the lock's holder is taken for a server without one, or
// another admin command, and `refusal` is the answer.
AdminResult change_on_running_server(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                                     std::istream& in, std::ostream* prompt, std::ostream& out,
                                     const std::string& refusal) {
  std::variant<ControlRequest, AdminResult> made = control_request_for(command, dir, in, prompt);
  if (AdminResult* result = std::get_if<AdminResult>(&made)) return *result;
  const ControlRequest& request = std::get<ControlRequest>(made);
  const Clock::time_point give_up = Clock::now() + socket_wait;
  for (;;) {
    const ControlExchange exchange = ask_server(control_socket_path(data_dir), request);
    if (exchange.reach == ControlReach::failed) return {exchange.error};
    if (exchange.reach == ControlReach::answered) {
      if (!exchange.reply.ok) return {exchange.reply.text};
      out << exchange.reply.text << '\n';
      return {};
    }
    const AdminDirLock locked = lock_for_admin(data_dir);
    if (locked.error.empty()) {
      return request.op == ControlOp::remove ? delete_account(dir, request.user, out)
                                             : write_password_record(dir, request.user, request.record, out);
    }
    if (!locked.held) return {locked.error};
    if (Clock::now() >= give_up) return {refusal};
    std::this_thread::sleep_for(socket_poll);
  }
}

}  // namespace

AdminResult run_admin_command(const AdminCommand& command, const std::string& data_dir, const AdminDir& dir,
                              std::istream& in, std::ostream* prompt, std::ostream& out) {
  if (command.action == AdminAction::import_dir) return {"import needs STROV_DATABASE_URL, the database to fill"};
  if (command.action == AdminAction::export_dir) return {"export needs STROV_DATABASE_URL, the database to read"};
  const AdminDirLock locked = lock_for_admin(data_dir);
  if (!locked.error.empty() && !locked.held) {
    return {locked.missing ? locked.error + " (set STROV_DATA)" : locked.error};
  }
  const bool server_running = locked.held;

  switch (command.action) {
    case AdminAction::list:
      return run_list(dir, command.json, out);
    case AdminAction::remove:
      if (server_running) return change_on_running_server(command, data_dir, dir, in, prompt, out, locked.error);
      return delete_account(dir, command.name, out);
    case AdminAction::set_password:
      if (server_running) return change_on_running_server(command, data_dir, dir, in, prompt, out, locked.error);
      return set_password(dir, command.name, in, prompt, out);
    case AdminAction::check:
      return run_check(dir, out, server_running);
    case AdminAction::import_dir:
    case AdminAction::export_dir:
      break;
  }
  return {"unknown command"};
}

}  // namespace strov
