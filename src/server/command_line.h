// The server's arguments: it is configured by its environment alone, so the
// only ones it takes are --version and --help, which answer on standard
// output instead of starting a server. Any other argument is refused before
// anything starts, so a mistyped flag never brings up a default server.

#ifndef STROV_SERVER_COMMAND_LINE_H_
#define STROV_SERVER_COMMAND_LINE_H_

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace strov {

// "<program> <version> (<commit>)": the --version line of the server and of
// the admin command, which share the build's version.
std::string version_line(std::string_view program = "orvex-strov");

// The usage: what the program is, each STROV_ variable in one line, where the
// details are.
std::string help_text();

// The exit status of a command line that does not start a server.
inline constexpr int usage_exit_status = 2;

// When any argument is other than --version and --help, writes one line
// naming the first such to `err` and returns usage_exit_status; otherwise
// when there is one of the two (the first counts), writes its text to `out`
// and returns 0; with no argument at all, none, and the server starts.
std::optional<int> answer_arguments(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace strov

#endif  // STROV_SERVER_COMMAND_LINE_H_
