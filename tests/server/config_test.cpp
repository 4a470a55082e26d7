/*
 * Checks how the server's settings are read and shown. Paths are built from a ServerConfig,
 * numbers are parsed from text into an optional that is empty on refusal, and environment
 * variables are read with or without a fallback. The environment belongs to the whole process, so
 * the tests that set a variable clear it before they start and again when they end.
 */
#include "server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "os/fatal.h"

namespace strov {
namespace {

TEST(ConfigTest, DataPathsLieInTheDataDirectory) {
  ServerConfig config;
  // The slash already there is not doubled: "d/" gives "d/worlds", not "d//worlds".
  config.data_dir = "d/";
  EXPECT_EQ(worlds_dir(config), "d/worlds");
  EXPECT_EQ(users_file(config), "d/users.json");
  // With an empty directory no separator is added, so the path stays relative instead of becoming
  // "/users.json" at the root.
  config.data_dir = "";
  EXPECT_EQ(users_file(config), "users.json");
}

// STROV_DRAIN_SECONDS and STROV_DATABASE_CONNECTIONS: a whole number within
// their bounds, nothing around it.
TEST(ConfigTest, NumberSettingsTakeOnlyAWholeNumberWithinTheirBounds) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> drain_seconds;
    std::optional<unsigned> connections;
  };
  // The rows fix both ranges at their edges: 0 to 600 for the drain seconds, 1 to 100 for the
  // connections. 4294967306 is 2^32 + 10, so a parser that wrapped at 32 bits would read it as 10,
  // which both settings accept.
  const Case cases[] = {
      {"0", 0, std::nullopt},        {"1", 1, 1},
      {"10", 10, 10},                {"100", 100, 100},
      {"101", 101, std::nullopt},    {"600", 600, std::nullopt},
      {"601", std::nullopt, std::nullopt}, {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},  {"+5", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},  {"5s", std::nullopt, std::nullopt},
      {"4294967306", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_drain_seconds(c.text), c.drain_seconds);
    EXPECT_EQ(parse_connection_count(c.text), c.connections);
  }
}

TEST(ConfigTest, SettingsFallBackWhenUnsetOrNotUtf8ButEmptyIsKept) {
  const char* name = "STROV_CONFIG_TEST_SETTING";
  ::unsetenv(name);
  EXPECT_EQ(read_setting(name, "fallback"), "fallback");
  ::setenv(name, "", 1);
  EXPECT_EQ(read_setting(name, "fallback"), "");
  ::setenv(name, "d\xc3\xa9j\xc3\xa0", 1);
  EXPECT_EQ(read_setting(name, "fallback"), "d\xc3\xa9j\xc3\xa0");
  ::setenv(name, "bad\xff", 1);
  // The byte 0xff can't occur in UTF-8, so the whole value is dropped, not just that byte.
  EXPECT_EQ(read_setting(name, "fallback"), "fallback");
  ::unsetenv(name);
}

// A setting that turns a feature on: unset, empty and not UTF-8 all leave it off.
TEST(ConfigTest, OptionalSettingIsAbsentWhenUnsetEmptyOrNotUtf8) {
  const char* name = "STROV_CONFIG_TEST_SETTING";
  ::unsetenv(name);
  EXPECT_EQ(read_optional_setting(name), std::nullopt);
  // A single space counts as set, since the value is not trimmed.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt}, {"bad\xff", std::nullopt}, {"127.0.0.1:9200", "127.0.0.1:9200"}, {" ", " "}};
  for (const auto& [value, expected] : cases) {
    ::setenv(name, value, 1);
    EXPECT_EQ(read_optional_setting(name), expected) << value;
  }
  ::unsetenv(name);
}

TEST(ConfigTest, BannerAndFatalLinesHaveTheirFixedShape) {
  ServerConfig config;
  config.data_dir = "strov-data";
  config.listen_addr = "0.0.0.0:8200";
  EXPECT_EQ(banner_line(config), "orvex-strov listening on 0.0.0.0:8200 (data: strov-data)");
  // The metrics listener leaves the banner as it is.
  config.metrics_addr = "127.0.0.1:9200";
  EXPECT_EQ(banner_line(config), "orvex-strov listening on 0.0.0.0:8200 (data: strov-data)");
  EXPECT_EQ(fatal_report_line("can't bind 0.0.0.0:8200", "Address already in use (os error 98)"),
            "orvex-strov: fatal: can't bind 0.0.0.0:8200: Address already in use (os error 98)");
}

}  // namespace
}  // namespace strov
