// The layering of src/ as a test: foundations at the bottom, the HTTP layer
// and the features on them, the request thread on top; nothing includes
// upwards and no two components include each other.

#include "layout/include_rule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace strov::test {
namespace {

TEST(IncludeRuleTest, SourceTreeKeepsItsLayers) {
  const IncludeGraph graph = read_include_graph(STROV_SOURCE_DIR);
  // The tree was really read: the entry point and the loop are there, with
  // the includes they are known to have.
  ASSERT_TRUE(graph.contains("main.cpp"));
  ASSERT_TRUE(graph.contains("server/request_loop.cpp"));
  const auto& loop = graph.at("server/request_loop.cpp");
  EXPECT_NE(std::find(loop.begin(), loop.end(), "sessions/me_route.h"), loop.end());

  for (const std::string& violation : layer_violations(graph)) ADD_FAILURE() << violation;
  EXPECT_EQ(find_include_cycle(graph), "");
}

TEST(IncludeRuleTest, TableRefusesUpwardAndSidewaysIncludes) {
  struct Case {
    std::string file;
    std::string included;
    bool allowed;
  };
  const Case cases[] = {
      {"accounts/account_routes.h", "sessions/session_table.h", true},
      {"accounts/user_store.cpp", "files/atomic_file.h", true},
      {"server/request_loop.cpp", "worlds/world_routes.h", true},
      {"json/json_check.cpp", "text/utf8.h", true},
      {"main.cpp", "server/startup.h", true},
      {"worlds/world_store.cpp", "server/config.h", false},
      {"sessions/session_cookie.cpp", "http/request.h", false},
      {"sessions/session_table.cpp", "accounts/user_store.h", false},
      {"worlds/world_routes.cpp", "accounts/user_store.h", false},
      {"http/http_connection.cpp", "server/routes.h", false},
      {"http/http_server.cpp", "sessions/session_table.h", false},
      {"text/utf8.cpp", "json/json_check.h", false},
      {"os/log.cpp", "http/http_date.h", false},
      {"main.cpp", "http/http_server.h", false},
      {"admin/delete_command.cpp", "worlds/world_store.h", true},
      {"admin/set_password_command.cpp", "accounts/password_hash.h", true},
      {"admin_main.cpp", "admin/run_command.h", true},
      {"admin_main.cpp", "server/config.h", true},
      {"admin/run_command.cpp", "server/config.h", false},
      {"admin/list_command.cpp", "http/request.h", false},
      {"accounts/user_store.cpp", "admin/accounts_file.h", false},
      {"server/startup.cpp", "admin/check_command.h", false},
      {"accounts/user_store.cpp", "pg/statement.h", true},
      {"pg/schema.cpp", "files/atomic_file.h", false},
      {"pg/connection.cpp", "server/config.h", false},
      {"pg/connection_pool.cpp", "os/scheduling.h", true},
      {"pg/connection_pool.h", "metrics/instruments.h", true},
      {"pg/connection_pool.cpp", "http/request.h", false},
  };
  for (const Case& c : cases) {
    const IncludeGraph graph = {{c.file, {c.included}}};
    const std::vector<std::string> violations = layer_violations(graph);
    if (c.allowed) {
      EXPECT_TRUE(violations.empty()) << c.file << " -> " << c.included;
    } else {
      ASSERT_EQ(violations.size(), 1u) << c.file << " -> " << c.included;
      EXPECT_EQ(violations[0], c.file + " includes " + c.included);
    }
  }
  EXPECT_EQ(layer_violations({{"util/misc.h", {}}}), std::vector<std::string>{"util/misc.h is in a folder with no place among the layers"});
}

TEST(IncludeRuleTest, CycleBetweenComponentsIsFound) {
  // A source file including the header of a component that includes its own
  // header back is a cycle, though no header includes itself.
  const IncludeGraph cycle = {
      {"http/request.h", {"http/http_response.h"}},
      {"http/request.cpp", {"http/request.h", "http/http_connection.h"}},
      {"http/http_connection.h", {"http/request.h", "boost/beast.hpp"}},
      {"http/http_connection.cpp", {"http/http_connection.h"}},
      {"http/http_response.h", {}},
  };
  EXPECT_EQ(find_include_cycle(cycle), "http/http_connection -> http/request -> http/http_connection");

  const IncludeGraph chain = {
      {"http/request.h", {"http/http_response.h"}},
      {"http/request.cpp", {"http/request.h"}},
      {"http/http_connection.h", {"http/request.h"}},
      {"http/http_connection.cpp", {"http/http_connection.h", "http/http_response.h"}},
      {"http/http_response.h", {}},
  };
  EXPECT_EQ(find_include_cycle(chain), "");
}

}  // namespace
}  // namespace strov::test
