// The layering of src/ as a test: foundations at the bottom, the HTTP layer
// and the features on them, the server's rooms on those (the exchange and
// the pools, the browser rules, the storage seam and its two engines, the
// control socket, the spine), start-up on top; nothing includes upwards, no
// two components include each other, and no two folders do.

#include "layout/include_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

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
  // ... and the folders within folders, each a room of its own.
  ASSERT_TRUE(graph.contains("storage/files/file_storage.cpp"));
  const auto& engine = graph.at("storage/files/file_storage.h");
  EXPECT_NE(std::find(engine.begin(), engine.end(), "storage/storage.h"), engine.end());

  for (const std::string& violation : layer_violations(graph)) ADD_FAILURE() << violation;
  EXPECT_EQ(find_include_cycle(graph), "");
  EXPECT_EQ(find_folder_cycle(graph), "");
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
      {"main.cpp", "startup.h", true},
      {"worlds/world_store.cpp", "server/config.h", false},
      {"sessions/session_cookie.cpp", "http/request.h", false},
      {"sessions/session_table.cpp", "accounts/user_store.h", false},
      {"worlds/world_routes.cpp", "accounts/user_store.h", false},
      {"http/http_connection.cpp", "server/routes.h", false},
      {"http/http_server.cpp", "sessions/session_table.h", false},
      {"text/utf8.cpp", "json/json_check.h", false},
      {"os/log.cpp", "http/http_date.h", false},
      {"server/request_loop.cpp", "startup.h", false},
      {"admin/delete_command.cpp", "worlds/world_store.h", true},
      {"admin/set_password_command.cpp", "accounts/password_hash.h", true},
      {"admin_main.cpp", "admin/run_command.h", true},
      {"admin_main.cpp", "server/config.h", true},
      {"admin/run_command.cpp", "server/config.h", false},
      {"admin/list_command.cpp", "http/request.h", false},
      {"accounts/user_store.cpp", "admin/accounts_file.h", false},
      {"server/config.cpp", "admin/check_command.h", false},
      {"accounts/user_store.cpp", "pg/statement.h", true},
      {"pg/schema.cpp", "files/atomic_file.h", false},
      {"pg/connection.cpp", "server/config.h", false},
      {"pg/connection_pool.cpp", "os/scheduling.h", true},
      {"pg/connection_pool.h", "metrics/instruments.h", true},
      {"pg/connection_pool.cpp", "http/request.h", false},
      // The server's rooms. What every engine uses sits below the engines.
      {"storage/files/world_handlers.cpp", "exchange/reply_sending.h", true},
      {"storage/files/world_handlers.h", "pools/workers.h", true},
      {"storage/database/database_storage.h", "storage/storage.h", true},
      {"storage/database/database_jobs.h", "pools/work_pool.h", true},
      {"exchange/reply_sending.h", "worlds/world_version.h", true},
      {"pools/workers.h", "accounts/user_store.h", true},
      {"exchange/request_context.cpp", "origins/cross_site.h", false},
      {"exchange/reply_sending.cpp", "server/routes.h", false},
      {"pools/work_pool.cpp", "storage/storage.h", false},
      {"storage/storage.h", "storage/files/file_storage.h", false},
      {"storage/world_save_queues.h", "server/config.h", false},
      // The two engines never include each other, nor anything above them.
      {"storage/database/database_storage.h", "storage/files/server_state.h", false},
      {"storage/files/world_handlers.cpp", "storage/database/database_jobs.h", false},
      {"storage/files/world_handlers.cpp", "control/control_handlers.h", false},
      {"storage/files/account_handlers.cpp", "server/local_routes.h", false},
      {"storage/database/database_storage.cpp", "origins/cors.h", false},
      // The browser rules include no storage and nothing of the spine.
      {"origins/cross_site.cpp", "exchange/request_context.h", true},
      {"origins/cors.cpp", "storage/storage.h", false},
      {"origins/cross_site.cpp", "storage/files/server_state.h", false},
      {"origins/cors.cpp", "server/routes.h", false},
      // The control socket drives the file engine.
      {"control/control_handlers.cpp", "storage/files/account_handlers.h", true},
      {"control/control_socket.cpp", "server/request_loop.h", false},
      // The spine reaches stored state through the seam alone.
      {"server/request_loop.h", "storage/storage.h", true},
      {"server/local_routes.cpp", "origins/cors.h", true},
      {"server/local_routes.cpp", "exchange/request_context.h", true},
      {"server/local_routes.h", "storage/files/file_storage.h", false},
      {"server/request_loop.cpp", "storage/database/database_storage.h", false},
      {"server/request_loop.cpp", "pools/workers.h", false},
      {"server/request_loop.cpp", "control/control_socket.h", false},
      // Start-up, at the top, wires them all; the features know none of them.
      {"startup.cpp", "storage/database/database_storage.h", true},
      {"startup.cpp", "control/control_socket.h", true},
      {"startup.cpp", "server/request_loop.h", true},
      {"sessions/me_route.cpp", "exchange/reply_sending.h", false},
      {"worlds/world_routes.cpp", "storage/storage.h", false},
      {"http/http_server.cpp", "pools/work_pool.h", false},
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
  // A folder within a known one is a room of its own, unknown until listed.
  EXPECT_EQ(layer_violations({{"storage/cache/rows.h", {}}}),
            std::vector<std::string>{"storage/cache/rows.h is in a folder with no place among the layers"});
}

// The rules the rooms keep, asked of the table itself, so that widening it
// for one include cannot quietly undo one.
TEST(IncludeRuleTest, TableKeepsTheRoomsApart) {
  const FolderGraph& table = allowed_includes();
  ASSERT_TRUE(table.contains("storage/files"));
  ASSERT_TRUE(table.contains("storage/database"));
  EXPECT_FALSE(table.at("storage/files").contains("storage/database"));
  EXPECT_FALSE(table.at("storage/database").contains("storage/files"));
  for (const std::string& allowed : table.at("origins")) {
    EXPECT_FALSE(allowed == "storage" || allowed.starts_with("storage/")) << "origins may include " << allowed;
  }
  for (const std::string_view engine : {"storage/files", "storage/database", "control", "pools"}) {
    EXPECT_FALSE(table.at("server").contains(std::string(engine))) << "the spine may include " << engine;
  }
  for (const auto& [folder, allowed] : table) {
    if (!folder.empty()) {
      EXPECT_FALSE(allowed.contains("server")) << folder << " may include the spine";
    }
  }
  EXPECT_EQ(find_cycle(table), "");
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

TEST(IncludeRuleTest, CycleBetweenFoldersIsFound) {
  // Each component's includes go one way, yet the two folders lean on each
  // other: an engine using the spine's reply sending while the spine's loop
  // uses the engine's seam.
  const IncludeGraph leaning = {
      {"server/reply_sending.h", {}},
      {"server/request_loop.cpp", {"storage/storage.h"}},
      {"storage/storage.h", {"http/request.h"}},
      {"storage/file_storage.cpp", {"storage/storage.h", "server/reply_sending.h"}},
      {"http/request.h", {}},
  };
  EXPECT_EQ(find_include_cycle(leaning), "");
  EXPECT_EQ(find_folder_cycle(leaning), "server -> storage -> server");

  // Reply sending below the engines: the same includes, no cycle.
  const IncludeGraph layered = {
      {"exchange/reply_sending.h", {}},
      {"server/request_loop.cpp", {"storage/storage.h"}},
      {"storage/storage.h", {"http/request.h"}},
      {"storage/files/file_storage.cpp", {"storage/storage.h", "exchange/reply_sending.h"}},
      {"http/request.h", {}},
  };
  EXPECT_EQ(find_folder_cycle(layered), "");

  // A table that let two rooms include each other would be refused too.
  EXPECT_EQ(find_cycle({{"exchange", {"origins", "http"}}, {"origins", {"exchange"}}, {"http", {}}}),
            "exchange -> origins -> exchange");
}

}  // namespace
}  // namespace strov::test
