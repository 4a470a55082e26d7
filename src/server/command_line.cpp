/*
 * Settles whether the process answers and exits or goes on to start. answer_arguments goes through
 * the whole argument list before it answers, then prints a text from version_line or help_text;
 * the help opens with the line that --version prints. No state is kept, and output goes only to
 * the streams the caller passes.
 */
#include "server/command_line.h"

#include "os/build_info.h"

namespace strov {

std::string version_line(std::string_view program) {
  return std::string(program) + " " + std::string(build_version()) + " (" + std::string(build_commit()) + ")";
}

std::string help_text() {
  return version_line() +
         "\n"
         "An HTTP/1.1 server that keeps user accounts and one saved JSON world per account.\n"
         "\n"
         "Usage: orvex-strov [--help | --version]\n"
         "\n"
         "It takes no other argument; it is configured by environment variables only:\n"
         "  STROV_DATA                  data directory (default strov-data, relative to the working directory)\n"
         "  STROV_ADDR                  listen address host:port or unix:PATH (default 0.0.0.0:8200)\n"
         "  STROV_TRUSTED_PROXIES       proxies on TCP whose X-Forwarded-For is believed (addresses, prefixes)\n"
         "  STROV_ALLOWED_ORIGINS       other origins whose browser writes are accepted (scheme://host[:port]; * for\n"
         "                              token calls from any)\n"
         "  STROV_METRICS_ADDR          host:port of a Prometheus listener (default: none)\n"
         "  STROV_DATABASE_URL          a PostgreSQL database to use instead of the data directory\n"
         "  STROV_DATABASE_CONNECTIONS  connections to that database, 1 to 100 (default: twice the usable\n"
         "                              CPUs, 8 to 16)\n"
         "  STROV_DRAIN_SECONDS         on SIGTERM or SIGINT, how long a request under way may still send its\n"
         "                              body, 0 to 600 (default 10)\n"
         "\n"
         "It logs to standard error. The README (share/doc/orvex-strov/README.md where installed) has the details.\n";
}

namespace {

// The argument as it can be shown on one line: control bytes (a pasted
// newline, an escape) are written as \xNN.
std::string shown(std::string_view argument) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char c : argument) {
    // Through unsigned char because plain char may be signed: the UTF-8 byte 0xc3 would then be
    // negative, count as below 0x20 and index `hex` out of range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      // High digit first: a newline, 0x0a, takes hex[0] and then hex[10], giving \x0a.
      text += hex[byte >> 4];
      text += hex[byte & 0xf];
    } else {
      text += c;
    }
  }
  return text + "\"";
}

bool is_flag(std::string_view argument) { return argument == "--version" || argument == "--help"; }

}  // namespace

std::optional<int> answer_arguments(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // From 1, since argv[0] is the program's name. The loop ends before anything is answered, so
  // `--help foo` is refused and prints no help.
  for (int i = 1; i < argc; ++i) {
    if (!is_flag(argv[i])) {
      err << "orvex-strov: unknown argument " << shown(argv[i])
          << " (only --version and --help are taken; see orvex-strov --help)\n";
      err.flush();
      return usage_exit_status;
    }
  }
  // Below 2 rather than equal to 1: argc may be 0, and argv[1] is read next.
  if (argc < 2) return std::nullopt;
  if (std::string_view(argv[1]) == "--version") {
    out << version_line() << '\n';
  } else {
    out << help_text();
  }
  out.flush();
  return 0;
}

}  // namespace strov
