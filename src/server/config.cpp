/*
 * Turns environment text into settings, and a filled ServerConfig into paths and the banner.
 * read_optional_setting is built on read_setting, and both numeric settings go through
 * parse_number_in with their own bounds. A rejected value is not reported here: the caller sees
 * only the fallback or none.
 */
#include "server/config.h"

#include <charconv>
#include <cstdlib>

#include "files/join_path.h"
#include "text/utf8.h"

namespace strov {

std::string read_setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::string(fallback);
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::string(fallback);
  return std::string(text);
}

std::optional<std::string> read_optional_setting(const char* name) {
  std::string value = read_setting(name, "");
  if (value.empty()) return std::nullopt;
  return value;
}

namespace {

// A whole decimal number from `low` to `high`, nothing around it.
std::optional<unsigned> parse_number_in(std::string_view text, unsigned low, unsigned high) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first non-digit, so `end` must be the end of the text: "8x" yields 8
  // yet is refused. A number too large for unsigned sets `error`.
  if (error != std::errc() || end != text.data() + text.size() || number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::optional<unsigned> parse_connection_count(std::string_view text) {
  return parse_number_in(text, 1, max_database_connections);
}

std::optional<unsigned> parse_drain_seconds(std::string_view text) {
  return parse_number_in(text, 0, max_drain_seconds);
}

std::filesystem::path worlds_dir(const ServerConfig& config) {
  return join_path(config.data_dir, "worlds");
}

std::filesystem::path users_file(const ServerConfig& config) {
  return join_path(config.data_dir, "users.json");
}

std::string banner_line(const ServerConfig& config, const std::optional<std::string>& database) {
  // Shows the caller's description, not config.database_url, since a connection string can hold a
  // password.
  const std::string data = database ? "database " + *database : config.data_dir;
  return "orvex-strov listening on " + config.listen_addr + " (data: " + data + ")";
}

}  // namespace strov
