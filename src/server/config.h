// The server's configuration: the data directory, the listen address, the
// metrics address and the database, read from the environment once at
// start-up, and the paths derived from them. Start-up also reads
// STROV_TRUSTED_PROXIES (see http/client_address.h) and
// STROV_ALLOWED_ORIGINS (see origins/cross_site.h).

#ifndef STROV_SERVER_CONFIG_H_
#define STROV_SERVER_CONFIG_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace strov {

inline constexpr std::string_view default_data_dir = "strov-data";
inline constexpr std::string_view default_listen_addr = "0.0.0.0:8200";

inline constexpr unsigned default_drain_seconds = 10;
// The longest STROV_DRAIN_SECONDS: past this a stop is not worth waiting for.
inline constexpr unsigned max_drain_seconds = 600;

struct ServerConfig {
  std::string data_dir;     // used verbatim: relative paths stay relative
  std::string listen_addr;  // "host:port", kept as configured for the banner
  // STROV_METRICS_ADDR, "host:port" of the scrape listener; none: no listener.
  std::optional<std::string> metrics_addr;
  // STROV_DATABASE_URL, a libpq connection string or URI; none: accounts,
  // sessions, rate counts and worlds are kept by this process in data_dir.
  std::optional<std::string> database_url;
  // STROV_DATABASE_CONNECTIONS: the pool's connections; none: its default.
  std::optional<unsigned> database_connections;
  // STROV_DRAIN_SECONDS: how long a stop lets bodies under way arrive.
  unsigned drain_seconds = default_drain_seconds;
};

// The most connections STROV_DATABASE_CONNECTIONS may ask for: PostgreSQL's
// own default limit for all clients together.
inline constexpr unsigned max_database_connections = 100;

// STROV_DATABASE_CONNECTIONS as a number from 1 to max_database_connections;
// none for anything else.
std::optional<unsigned> parse_connection_count(std::string_view text);

// STROV_DRAIN_SECONDS as a number from 0 to max_drain_seconds; none for
// anything else.
std::optional<unsigned> parse_drain_seconds(std::string_view text);

// The value of environment variable `name`, or `fallback` when it is unset or
// not valid UTF-8. An empty value is returned as it is.
std::string read_setting(const char* name, std::string_view fallback);

// The value of environment variable `name`, or none when it is unset, empty
// or not valid UTF-8: for a setting whose absence turns a feature off.
std::optional<std::string> read_optional_setting(const char* name);

std::filesystem::path worlds_dir(const ServerConfig& config);
std::filesystem::path users_file(const ServerConfig& config);

// "orvex-strov listening on <listen_addr> (data: <data_dir>)", or on a
// database "... (data: database <db> on <host>:<port>)".
std::string banner_line(const ServerConfig& config, const std::optional<std::string>& database = std::nullopt);

}  // namespace strov

#endif  // STROV_SERVER_CONFIG_H_
