// orvex-strov-admin: the operator's command for the accounts and worlds:
// list, delete and set-password for accounts, check for the whole store. It
// works on the database named by STROV_DATABASE_URL when that is set, with
// the servers running, and can import a data directory into it or export it
// to one; otherwise on the data directory (STROV_DATA, as the server reads
// it), through the server's control socket for the changes while a server
// runs on it.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "admin/admin_dir.h"
#include "admin/database_commands.h"
#include "admin/quiet_terminal.h"
#include "admin/run_command.h"
#include "server/command_line.h"
#include "server/config.h"

namespace {

// A command line that does not parse: one line on standard error has said why.
constexpr int usage_exit_status = 2;
// The command ran and failed, or check found something.
constexpr int failure_exit_status = 1;

constexpr std::string_view see_help = "; see orvex-strov-admin --help";

// The parser's complaint as one line, as a script's log or a terminal shows
// it best: "orvex-strov-admin: <what>; see orvex-strov-admin --help".
std::string one_line_failure(const CLI::App*, const CLI::Error& error) {
  std::string what = error.what();
  for (char& c : what) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return "orvex-strov-admin: " + what + std::string(see_help) + "\n";
}

// The first argument that is not an option names the subcommand; the parser
// would only say that one is required, so an unknown one is named here: the
// line to show, or none when the name is known or there is none.
std::optional<std::string> unknown_subcommand(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with('-')) continue;
    std::string known;
    for (const CLI::App* subcommand : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
      if (subcommand->get_name() == argument) return std::nullopt;
      known += (known.empty() ? "" : ", ") + subcommand->get_name();
    }
    std::string line = "orvex-strov-admin: unknown command \"";
    for (const char c : argument) line += (c == '\n' || c == '\r') ? ' ' : c;
    return line + "\" (it has " + known + ")" + std::string(see_help) + "\n";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  strov::AdminCommand command;
  CLI::App app{
      "Works on the database named by STROV_DATABASE_URL (a libpq connection string or URI) when it is set, "
      "while the servers run; otherwise on the data directory named by STROV_DATA (default: strov-data), and "
      "while a server runs on it, delete and set-password go through that server.",
      "orvex-strov-admin"};
  app.require_subcommand(1);
  app.set_version_flag("--version", strov::version_line("orvex-strov-admin"));
  app.failure_message(one_line_failure);
  app.footer("Details: docs/admin.md (share/doc/orvex-strov/docs/admin.md where installed).");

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
      "check", "Report everything wrong in the data directory or the database, one line each; exit status 0 only when sound");
  check->callback([&] { command.action = strov::AdminAction::check; });

  CLI::App* import_dir = app.add_subcommand(
      "import", "Copy a data directory's accounts and worlds into the database, all or nothing (needs "
                "STROV_DATABASE_URL); no server may be running on the directory");
  import_dir->add_option("DIR", command.dir, "The data directory, as a server in file mode keeps it")->required();
  import_dir->add_flag("--replace", command.replace,
                   "Accounts the database has already under a name the directory holds are replaced (record, "
                   "sessions and world) rather than refused");
  import_dir->callback([&] { command.action = strov::AdminAction::import_dir; });

  CLI::App* export_dir = app.add_subcommand(
      "export", "Write the database's accounts and worlds into a new data directory that a server in file mode "
                "can start on (needs STROV_DATABASE_URL)");
  export_dir->add_option("DIR", command.dir, "A directory that does not exist yet or is empty")->required();
  export_dir->callback([&] { command.action = strov::AdminAction::export_dir; });

  if (const std::optional<std::string> unknown = unknown_subcommand(app, argc, argv)) {
    std::cerr << *unknown;
    return usage_exit_status;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : usage_exit_status;
  }

  // Only a person at a terminal is asked for a password, and what they type
  // is not shown; the other commands leave the terminal as it is.
  std::optional<strov::QuietTerminal> terminal;
  if (command.action == strov::AdminAction::set_password) terminal.emplace(STDIN_FILENO);
  std::ostream* prompt = terminal && terminal->is_terminal() ? &std::cerr : nullptr;
  strov::AdminResult result;
  if (const std::optional<std::string> database = strov::read_optional_setting("STROV_DATABASE_URL")) {
    result = strov::run_database_command(command, *database, std::cin, prompt, std::cout);
  } else {
    strov::ServerConfig config;
    config.data_dir = strov::read_setting("STROV_DATA", strov::default_data_dir);
    const strov::AdminDir dir{.users_file = strov::users_file(config),
                              .worlds_dir = strov::worlds_dir(config),
                              .worlds = strov::WorldStore{config.data_dir}};
    result = strov::run_admin_command(command, config.data_dir, dir, std::cin, prompt, std::cout);
  }
  std::cout.flush();
  if (!result.ok()) {
    std::cerr << "orvex-strov-admin: " << result.error << '\n';
    return failure_exit_status;
  }
  return 0;
}
