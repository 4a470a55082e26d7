// The server's arguments: it is configured by its environment alone, so the
// only ones it reads are --version and --help, which answer on standard
// output instead of starting a server. Every other argument is ignored.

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

// When an argument is --version or --help (the first such one counts),
// writes its text to `out` and returns the exit status 0; otherwise none,
// and the server starts.
std::optional<int> answer_flags(int argc, const char* const* argv, std::ostream& out);

}  // namespace strov

#endif  // STROV_SERVER_COMMAND_LINE_H_
