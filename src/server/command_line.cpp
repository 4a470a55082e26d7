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
         "It is configured by environment variables only (any other argument is ignored):\n"
         "  STROV_DATA                  data directory (default strov-data, relative to the working directory)\n"
         "  STROV_ADDR                  listen address host:port or unix:PATH (default 0.0.0.0:8200)\n"
         "  STROV_TRUSTED_PROXIES       proxies on TCP whose X-Forwarded-For is believed (addresses, prefixes)\n"
         "  STROV_ALLOWED_ORIGINS       other origins whose browser writes are accepted (scheme://host[:port]; * for\n"
         "                              token calls from any)\n"
         "  STROV_METRICS_ADDR          host:port of a Prometheus listener (default: none)\n"
         "  STROV_DATABASE_URL          a PostgreSQL database to use instead of the data directory\n"
         "  STROV_DATABASE_CONNECTIONS  connections to that database, 1 to 100\n"
         "\n"
         "It logs to standard error. The README (share/doc/orvex-strov/README.md where installed) has the details.\n";
}

std::optional<int> answer_flags(int argc, const char* const* argv, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--version") {
      out << version_line() << '\n';
    } else if (argument == "--help") {
      out << help_text();
    } else {
      continue;
    }
    out.flush();
    return 0;
  }
  return std::nullopt;
}

}  // namespace strov
