/*
 * Turns the command line into Options: four positional arguments, then name=count pairs that
 * overwrite the defaults. The first bad argument ends parsing with a message ready to print.
 */
#include "bench/soak_load/options.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace soak {

namespace {

// Accepts only a whole, non-negative number that fits an int: "12x", "-1" and an empty text are
// refused. `out` may have been written even when the result is false, as with "12x".
bool parse_int(std::string_view text, int& out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

}  // namespace

Outcome<Options> parse_options(int argc, char** argv) {
  if (argc < 5) return failed<Options>(usage);
  Options options;
  int port = 0;
  // The port is range-checked as an int, since 70000 narrowed to 16 bits would pass as 4464.
  if (!parse_int(argv[1], port) || port < 1 || port > 65535 || !parse_int(argv[2], options.server_pid) ||
      !parse_int(argv[3], options.seconds) || options.seconds < 10) {
    return failed<Options>(std::string("soak_load: bad port, pid or seconds (at least 10)\n") + usage);
  }
  options.port = static_cast<std::uint16_t>(port);
  options.samples_file = argv[4];
  const std::pair<std::string_view, int*> counts[] = {
      {"threads", &options.threads}, {"worlds", &options.worlds},       {"signups", &options.signups},
      {"logins", &options.logins},   {"silent", &options.silent},       {"kept", &options.kept},
      {"reused", &options.reused},   {"slow_senders", &options.slow_senders},
      {"slow_readers", &options.slow_readers}, {"vanishing", &options.vanishing}};
  for (int i = 5; i < argc; ++i) {
    std::string_view argument = argv[i];
    const std::size_t equals = argument.find('=');
    // Stays false for a missing '=', an unknown name or a bad count, so one message serves all
    // three. A repeated name is accepted and its last count holds.
    bool known = false;
    for (const auto& [name, field] : counts) {
      if (equals != std::string_view::npos && argument.substr(0, equals) == name) {
        known = parse_int(argument.substr(equals + 1), *field);
      }
    }
    if (!known) return failed<Options>("soak_load: bad argument '" + std::string(argument) + "'\n" + usage);
  }
  if (options.threads < 1) return failed<Options>("soak_load: threads must be at least 1\n");
  return success(options);
}

}  // namespace soak
