#include "server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "os/fatal.h"
#include "server/startup.h"

namespace strov {
namespace {

TEST(ConfigTest, DataPathsLieInTheDataDirectory) {
  ServerConfig config{"d/", "a"};
  EXPECT_EQ(worlds_dir(config), "d/worlds");
  EXPECT_EQ(users_file(config), "d/users.json");
  config.data_dir = "";
  EXPECT_EQ(users_file(config), "users.json");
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
  EXPECT_EQ(read_setting(name, "fallback"), "fallback");
  ::unsetenv(name);
}

TEST(ConfigTest, BannerAndFatalLinesHaveTheirFixedShape) {
  EXPECT_EQ(banner_line({"strov-data", "0.0.0.0:8200"}), "orvex-strov listening on 0.0.0.0:8200 (data: strov-data)");
  EXPECT_EQ(fatal_report_line("can't bind 0.0.0.0:8200", "Address already in use (os error 98)"),
            "orvex-strov: fatal: can't bind 0.0.0.0:8200: Address already in use (os error 98)");
}

}  // namespace
}  // namespace strov
