// orvex-strov-admin: the operator's command for a data directory (STROV_DATA,
// as the server reads it) while no server runs on it: list, delete and
// set-password for accounts, check for the directory as a whole.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "admin/admin_dir.h"
#include "admin/quiet_terminal.h"
#include "admin/run_command.h"
#include "server/config.h"

namespace {

// A command line that does not parse: CLI11 has said why on standard error.
constexpr int usage_exit_status = 2;
// The command ran and failed, or check found something.
constexpr int failure_exit_status = 1;

}  // namespace

int main(int argc, char** argv) {
  strov::AdminCommand command;
  CLI::App app{
      "Works on the data directory named by STROV_DATA (default: strov-data), which no server may be running on.",
      "orvex-strov-admin"};
  app.require_subcommand(1);

  CLI::App* list = app.add_subcommand("list", "Each account and the size of its world in bytes (or none), by name");
  list->add_flag("--json", command.json, "One JSON array of {\"user\": name, \"world_bytes\": n or null}");
  list->callback([&] { command.action = strov::AdminAction::list; });

  CLI::App* remove = app.add_subcommand("delete", "Remove an account and its world, for good");
  remove->add_option("NAME", command.name, "The account, as typed at signup")->required();
  remove->callback([&] { command.action = strov::AdminAction::remove; });

  CLI::App* set_password = app.add_subcommand(
      "set-password", "Give an account a new password, read as one line from standard input");
  set_password->add_option("NAME", command.name, "The account, as typed at signup")->required();
  set_password->callback([&] { command.action = strov::AdminAction::set_password; });

  CLI::App* check = app.add_subcommand(
      "check", "Report everything wrong in the data directory, one line each; exit status 0 only when sound");
  check->callback([&] { command.action = strov::AdminAction::check; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : usage_exit_status;
  }

  strov::ServerConfig config;
  config.data_dir = strov::read_setting("STROV_DATA", strov::default_data_dir);
  const strov::AdminDir dir{.users_file = strov::users_file(config),
                            .worlds_dir = strov::worlds_dir(config),
                            .worlds = strov::WorldStore{config.data_dir}};

  // Only a person at a terminal is asked for a password, and what they type
  // is not shown; the other commands leave the terminal as it is.
  std::optional<strov::QuietTerminal> terminal;
  if (command.action == strov::AdminAction::set_password) terminal.emplace(STDIN_FILENO);
  std::ostream* prompt = terminal && terminal->is_terminal() ? &std::cerr : nullptr;
  const strov::AdminResult result =
      strov::run_admin_command(command, config.data_dir, dir, std::cin, prompt, std::cout);
  std::cout.flush();
  if (!result.ok()) {
    std::cerr << "orvex-strov-admin: " << result.error << '\n';
    return failure_exit_status;
  }
  return 0;
}
