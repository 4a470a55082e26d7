// The exposition checked by the real tools: promtool accepts a scrape of a
// server that has served every route, the operator's table of metrics
// matches a scrape, and a real Prometheus server scraping
// it every second reads back the counters through its query API, even while
// others try to hold every connection of the scrape listener.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/http_client.h"
#include "support/metrics_scrape.h"
#include "support/server_process.h"
#include "support/shared_postgres.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The Debian package prometheus has both; scripts/run-tests installs it.
std::optional<fs::path> tool_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One request to each route and a few failures, so that every family has
// labelled samples.
void exercise_every_route(std::uint16_t port) {
  api_call(port, "GET", "/api/ping");
  api_call(port, "GET", "/nope");
  const std::string cookie = session_cookie_of(api_call(port, "POST", "/api/signup", credentials_body("ada", "pass1")));
  api_call(port, "POST", "/api/login", credentials_body("ada", "pass2"));
  api_call(port, "GET", "/api/me", std::nullopt, cookie);
  api_call(port, "PUT", "/api/world", R"({"level":3})", cookie);
  api_call(port, "GET", "/api/world", std::nullopt, cookie);
  api_call(port, "POST", "/api/logout", "", cookie);
}

TEST(MetricsTools, PromtoolAcceptsTheExposition) {
  const std::optional<fs::path> promtool = tool_on_path("promtool");
  ASSERT_TRUE(promtool) << "promtool not found: install Debian's prometheus (scripts/run-tests does)";
  MeteredServer metered;
  exercise_every_route(metered.server.port);
  const HttpResponse scraped = scrape(metered.metrics_port);
  ASSERT_EQ(scraped.status, 200);

  TempDir dir;
  std::ofstream(dir.path / "scrape.txt") << scraped.body;
  // promtool lints as well as parses: names, units, help and type lines.
  const std::string command = promtool->string() + " check metrics < " + (dir.path / "scrape.txt").string() + " > " +
                              (dir.path / "out.txt").string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << read_text(dir.path / "out.txt");
  EXPECT_EQ(read_text(dir.path / "out.txt"), "");
}

// The shipped alert rules load, and each alert fires on the series meant to
// fire it and stays quiet on a healthy server's (tests/metrics/prometheus_rules_test.yml).
TEST(MetricsTools, PromtoolTestsTheAlertRules) {
  const std::optional<fs::path> promtool = tool_on_path("promtool");
  ASSERT_TRUE(promtool) << "promtool not found: install Debian's prometheus (scripts/run-tests does)";
  TempDir dir;
  const fs::path tests_dir = fs::path(STROV_DEPLOY_DIR) / ".." / "tests" / "metrics";
  for (const std::string& command :
       {promtool->string() + " check rules " + (fs::path(STROV_DEPLOY_DIR) / "prometheus-rules.yml").string(),
        "cd " + tests_dir.string() + " && " + promtool->string() + " test rules prometheus_rules_test.yml"}) {
    const int status = std::system((command + " > " + (dir.path / "out.txt").string() + " 2>&1").c_str());
    EXPECT_EQ(status, 0) << command << "\n" << read_text(dir.path / "out.txt");
  }
}

// Every family a scrape exports, by name, with its type.
std::map<std::string, std::string> exported_families(std::string_view exposition) {
  std::map<std::string, std::string> families;
  std::stringstream lines{std::string(exposition)};
  for (std::string line; std::getline(lines, line);) {
    std::stringstream words(line);
    std::string hash, keyword, name, type;
    if ((words >> hash >> keyword >> name >> type) && hash == "#" && keyword == "TYPE") families[name] = type;
  }
  return families;
}

// The families of a server that has served every route on files, and of
// one on a database.
std::map<std::string, std::string> families_of_both_modes() {
  std::map<std::string, std::string> families;
  {
    MeteredServer on_files;
    exercise_every_route(on_files.server.port);
    const HttpResponse scraped = scrape(on_files.metrics_port);
    EXPECT_EQ(scraped.status, 200);
    families.merge(exported_families(scraped.body));
  }
  {
    MeteredServer on_database({.database_url = fresh_database_url()});
    exercise_every_route(on_database.server.port);
    const HttpResponse scraped = scrape(on_database.metrics_port);
    EXPECT_EQ(scraped.status, 200);
    families.merge(exported_families(scraped.body));
  }
  return families;
}

// The series names an expression reads: the server's own and the process
// figures; `up` is Prometheus's. (A scan for words, not std::regex, whose
// libstdc++ 12 code trips a false -Wmaybe-uninitialized under ASan.)
std::vector<std::string> series_named_in(std::string_view expression) {
  std::vector<std::string> names;
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = 0; at < expression.size();) {
    if (!is_word(expression[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < expression.size() && is_word(expression[at])) ++at;
    const std::string word(expression.substr(start, at - start));
    if (word.starts_with("orvex_strov_") || word.starts_with("process_") || word == "up") names.push_back(word);
  }
  return names;
}

// The alert rules and the dashboard read only series that a real server
// exports (on files and on a database), and the dashboard shows every family.
TEST(MetricsTools, TheRulesAndTheDashboardReadOnlyExportedSeries) {
  const std::map<std::string, std::string> families = families_of_both_modes();
  EXPECT_TRUE(families.contains("orvex_strov_database_connections_up"));
  std::set<std::string> exported = {"up"};
  for (const auto& [name, type] : families) {
    exported.insert(name);
    if (type == "histogram") {
      for (const char* suffix : {"_bucket", "_sum", "_count"}) exported.insert(name + suffix);
    }
  }

  const std::string rules = read_text(fs::path(STROV_DEPLOY_DIR) / "prometheus-rules.yml");
  const std::vector<std::string> in_rules = series_named_in(rules);
  EXPECT_GE(in_rules.size(), 8u);
  for (const std::string& name : in_rules) EXPECT_TRUE(exported.contains(name)) << "the rules read " << name;

  const std::string dashboard_text = read_text(fs::path(STROV_DEPLOY_DIR) / "grafana-dashboard.json");
  boost::json::value dashboard;
  ASSERT_NO_THROW(dashboard = boost::json::parse(dashboard_text));
  std::set<std::string> shown;
  for (const boost::json::value& panel : dashboard.at("panels").as_array()) {
    const boost::json::array& targets = panel.at("targets").as_array();
    EXPECT_FALSE(targets.empty()) << panel.at("title");
    for (const boost::json::value& target : targets) {
      const std::string expression(target.at("expr").as_string());
      const std::vector<std::string> names = series_named_in(expression);
      EXPECT_FALSE(names.empty()) << expression;
      for (const std::string& name : names) {
        EXPECT_TRUE(exported.contains(name)) << "the dashboard reads " << name << " in " << expression;
        // A histogram is shown by its buckets; its family counts as shown.
        std::string family = name;
        for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
          if (family.ends_with(suffix) && exported.contains(family.substr(0, family.size() - suffix.size()))) {
            family.resize(family.size() - suffix.size());
          }
        }
        shown.insert(family);
      }
    }
  }
  for (const std::string& name : exported) {
    if (name.ends_with("_bucket") || name.ends_with("_sum") || name.ends_with("_count") || name == "process_start_time_seconds" ||
        name == "process_virtual_memory_bytes") {
      continue;  // parts of a histogram, or figures no operator graphs
    }
    EXPECT_TRUE(shown.contains(name)) << "the dashboard has no panel for " << name;
  }
}

// The operator's guide's table of metrics names every family a server
// exports, in either mode, with the type the scrape gives it, and no other.
TEST(MetricsTools, TheOperatorsTableNamesEveryExportedFamilyWithItsType) {
  const std::map<std::string, std::string> families = families_of_both_modes();
  const std::string guide = read_text(fs::path(STROV_DOCS_DIR) / "operating.md");
  std::map<std::string, std::string> in_table;  // name -> the row's type cell
  std::stringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::size_t names_end = line.find(" | ", 2);
    const std::size_t type_end = line.find(" | ", names_end + 3);
    if (names_end == std::string::npos || type_end == std::string::npos) continue;
    const std::string type = line.substr(names_end + 3, type_end - names_end - 3);
    for (const std::string& name : series_named_in(line.substr(0, names_end))) {
      if (name != "up") in_table[name] = type;  // "up" is Prometheus's, and a word of other tables
    }
  }
  EXPECT_GE(in_table.size(), 10u) << "the table was not found";
  for (const auto& [name, type] : families) {
    const auto row = in_table.find(name);
    if (row == in_table.end()) {
      ADD_FAILURE() << "the table lacks " << name << " (" << type << ")";
      continue;
    }
    // A row of one kind names it; a row of several ("counter, gauges") is read by eye.
    if (row->second.find(',') == std::string::npos) {
      EXPECT_EQ(row->second, type) << name;
    }
  }
  for (const auto& [name, type] : in_table) EXPECT_TRUE(families.contains(name)) << "the table names " << name;
}

std::string url_encoded(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Prometheus's answer to an instant query, parsed; none when it did not answer.
std::optional<boost::json::value> query(std::uint16_t port, std::string_view promql) {
  try {
    const HttpResponse response = http_exchange(
        port, "GET /api/v1/query?query=" + url_encoded(promql) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    if (response.status != 200) return std::nullopt;
    return boost::json::parse(response.body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The value of a query whose result is one sample; none while there is none.
std::optional<double> single_value(std::uint16_t port, std::string_view promql) {
  const std::optional<boost::json::value> answer = query(port, promql);
  if (!answer) return std::nullopt;
  const boost::json::array& result = answer->at("data").at("result").as_array();
  if (result.size() != 1) return std::nullopt;
  return std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
}

std::optional<double> value_within(std::uint16_t port, std::string_view promql, double wanted,
                                   std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::optional<double> value = single_value(port, promql);
  while ((!value || *value != wanted) && Clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    value = single_value(port, promql);
  }
  return value;
}

// A Prometheus server in `dir`, scraping `metrics_port` every second and
// answering queries on `prometheus_port`.
std::unique_ptr<ServerProcess> start_prometheus(const fs::path& binary, const fs::path& dir, std::uint16_t metrics_port,
                                                std::uint16_t prometheus_port) {
  std::ofstream(dir / "prometheus.yml") << "global:\n"
                                           "  scrape_interval: 1s\n"
                                           "  scrape_timeout: 1s\n"
                                           "scrape_configs:\n"
                                           "  - job_name: orvex-strov\n"
                                           "    static_configs:\n"
                                           "      - targets: ['127.0.0.1:"
                                        << metrics_port << "']\n";
  return std::make_unique<ServerProcess>(ServerEnv{
      .data_dir = std::nullopt,
      .addr = std::nullopt,
      .working_dir = dir,
      .binary = binary.string(),
      .arguments = {"--config.file=" + (dir / "prometheus.yml").string(),
                    "--storage.tsdb.path=" + (dir / "tsdb").string(),
                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port), "--log.level=warn"}});
}

TEST(MetricsTools, PrometheusScrapesTheServerAndReadsTheCountersBack) {
  const std::optional<fs::path> prometheus = tool_on_path("prometheus");
  ASSERT_TRUE(prometheus) << "prometheus not found: install Debian's prometheus (scripts/run-tests does)";
  MeteredServer metered;
  TempDir dir;
  const std::uint16_t prometheus_port = free_loopback_port();
  const std::unique_ptr<ServerProcess> server =
      start_prometheus(*prometheus, dir.path, metered.metrics_port, prometheus_port);

  const std::uint16_t port = metered.server.port;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(api_call(port, "GET", "/api/ping").status, 200);
  ASSERT_EQ(api_call(port, "GET", "/nope").status, 404);

  // Generous: Prometheus starts, scrapes once a second, and the query sees
  // the latest sample.
  EXPECT_EQ(value_within(prometheus_port, R"(up{job="orvex-strov"})", 1, 60s), 1) << server->stderr_text();
  EXPECT_EQ(value_within(prometheus_port, R"(orvex_strov_http_requests_total{route="ping",status="200"})", 3, 30s), 3);
  EXPECT_EQ(value_within(prometheus_port, R"(orvex_strov_http_requests_total{route="other",status="404"})", 1, 30s), 1);
  EXPECT_EQ(value_within(prometheus_port, R"(orvex_strov_http_request_duration_seconds_count{route="ping"})", 3, 30s),
            3);

  // The guide's example queries are accepted and evaluate.
  for (std::string_view example : {
           R"(sum by (route) (rate(orvex_strov_http_requests_total[5m])))",
           R"(histogram_quantile(0.99, sum by (route, le) (rate(orvex_strov_http_request_duration_seconds_bucket[5m]))))",
           R"(increase(orvex_strov_world_save_failures_total[1h]) + increase(orvex_strov_accounts_file_write_failures_total[1h]))",
       }) {
    const std::optional<boost::json::value> answer = query(prometheus_port, example);
    ASSERT_TRUE(answer) << example;
    EXPECT_EQ(answer->at("status").as_string(), "success") << example;
  }
}

// Four peers keep every slot of the scrape listener with connections that
// send nothing, renewing each one the server closes; a Prometheus started
// meanwhile still gets in and scrapes. (Before: every scrape was reset.)
TEST(MetricsTools, PrometheusGetsInWhileOthersTryToHoldEverySlot) {
  const std::optional<fs::path> prometheus = tool_on_path("prometheus");
  ASSERT_TRUE(prometheus) << "prometheus not found: install Debian's prometheus (scripts/run-tests does)";
  MeteredServer metered;
  std::atomic<bool> stop = false;
  std::jthread holder([&] {
    std::vector<std::optional<RawConnection>> held(16);
    while (!stop) {
      for (std::size_t i = 0; i < held.size(); ++i) {
        try {
          if (held[i] && held[i]->closed_by_peer(1ms)) held[i].reset();
          if (!held[i]) held[i] = RawConnection::connect_from("127.5.0." + std::to_string(1 + i % 4), metered.metrics_port);
        } catch (const std::runtime_error&) {
          held[i].reset();
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // On every way out of the test, before the holder is joined.
  const struct StopHolding {
    std::atomic<bool>& stop;
    ~StopHolding() { stop = true; }
  } stop_holding{stop};
  std::this_thread::sleep_for(500ms);  // every slot taken
  TempDir dir;
  const std::uint16_t prometheus_port = free_loopback_port();
  const std::unique_ptr<ServerProcess> server =
      start_prometheus(*prometheus, dir.path, metered.metrics_port, prometheus_port);
  ASSERT_EQ(api_call(metered.server.port, "GET", "/api/ping").status, 200);
  EXPECT_EQ(value_within(prometheus_port, R"(up{job="orvex-strov"})", 1, 60s), 1) << server->stderr_text();
  EXPECT_EQ(value_within(prometheus_port, R"(orvex_strov_http_requests_total{route="ping",status="200"})", 1, 30s), 1);
  // And keeps scraping: of the last five seconds' scrapes, most succeeded.
  std::this_thread::sleep_for(5s);
  const std::optional<double> scrapes = single_value(prometheus_port, R"(count_over_time(up{job="orvex-strov"}[5s]))");
  const std::optional<double> good = single_value(prometheus_port, R"(sum_over_time(up{job="orvex-strov"}[5s]))");
  ASSERT_TRUE(scrapes && good);
  EXPECT_GE(*scrapes, 3);
  EXPECT_GE(*good, *scrapes - 1);
}

}  // namespace
}  // namespace strov::test
