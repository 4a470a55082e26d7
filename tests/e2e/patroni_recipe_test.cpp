// The shipped Patroni recipe read by the real tools it is for: Patroni's own
// validator finds nothing wrong in either configuration but the machine's
// addresses (this machine is not db1), and etcd started with the recipe's
// etcd settings serves the v2 API that the configurations' `etcd:` speaks.
// (The failover itself is measured by bench/failover_patroni, minutes a case.)

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/file_read.h"
#include "support/http_client.h"
#include "support/program_run.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kRecipe = fs::path(STROV_DEPLOY_DIR) / "patroni";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// What Patroni 3.0's validator says of any node's file on another machine:
// its listen addresses are not this one's; and pg_hba, which the recipe keeps
// under `postgresql:` (where Patroni writes it from), is not under `bootstrap:`.
bool only_not_this_machine(const std::string& complaint) {
  return complaint.find("didn't pass validation: 'Port ") != std::string::npos ||
         complaint == "bootstrap.pg_hba  is not defined.";
}

TEST(PatroniRecipe, PatroniFindsNothingWrongButTheMachinesAddresses) {
  const std::optional<fs::path> patroni = program_on_path("patroni");
  if (!patroni) GTEST_SKIP() << "patroni is not installed (scripts/run-tests installs it)";
  for (const char* file : {"two-node.yml", "three-node.yml"}) {
    SCOPED_TRACE(file);
    const ProgramOutput checked =
        run_program({patroni->string(), {"--validate-config", (kRecipe / file).string()}, std::nullopt, "/"});
    const std::vector<std::string> complaints = lines_of(checked.out + checked.err);
    EXPECT_FALSE(complaints.empty()) << "a validator that says nothing would pass anything";
    for (const std::string& complaint : complaints) EXPECT_TRUE(only_not_this_machine(complaint)) << complaint;
  }
}

// The recipe's /etc/default/etcd, NAME=value lines.
std::map<std::string, std::string> etcd_defaults() {
  std::map<std::string, std::string> settings;
  for (const std::string& line : lines_of(read_whole_file(kRecipe / "etcd.default").bytes)) {
    const std::size_t equals = line.find('=');
    if (line.starts_with("#") || equals == std::string::npos) continue;
    settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

TEST(PatroniRecipe, EtcdWithTheRecipesSettingsServesTheV2Api) {
  const std::optional<fs::path> etcd = program_on_path("etcd");
  if (!etcd) GTEST_SKIP() << "etcd is not installed (scripts/run-tests installs etcd-server)";
  std::map<std::string, std::string> settings = etcd_defaults();
  ASSERT_TRUE(settings.contains("ETCD_NAME"));
  // One member on loopback in place of three machines; every other setting as shipped.
  TempDir dir;
  const std::uint16_t port = free_loopback_port();
  const std::string loopback = "http://127.0.0.1:";
  const std::string client = loopback + std::to_string(port);
  const std::string peer = loopback + std::to_string(free_loopback_port());
  settings["ETCD_DATA_DIR"] = (dir.path / "etcd").string();
  settings["ETCD_LISTEN_CLIENT_URLS"] = settings["ETCD_ADVERTISE_CLIENT_URLS"] = client;
  settings["ETCD_LISTEN_PEER_URLS"] = settings["ETCD_INITIAL_ADVERTISE_PEER_URLS"] = peer;
  settings["ETCD_INITIAL_CLUSTER"] = settings["ETCD_NAME"] + "=" + peer;
  ServerEnv env{.data_dir = std::nullopt, .addr = std::nullopt, .working_dir = dir.path, .binary = etcd->string()};
  for (const auto& [name, value] : settings) env.extra_env.push_back(name + "=" + value);
  ServerProcess server(env);

  HttpResponse keys;
  for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    try {
      keys = http_exchange(port, "GET /v2/keys/ HTTP/1.1\r\nHost: etcd\r\nConnection: close\r\n\r\n");
      if (keys.status != 0) break;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(keys.status, 200) << keys.body << server.stderr_text();
  EXPECT_NE(keys.body.find("\"action\":\"get\""), std::string::npos) << keys.body;
}

}  // namespace
}  // namespace strov::test
