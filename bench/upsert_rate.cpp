// The database's own rate for the statement a world save runs, as the
// reference for bench/database_scaling's PUT rows: <connections> threads,
// each with its own connection and its own row, each upserting the document
// as bytea with a prepared statement as fast as the database commits it.
// The tables have the worlds' shape (a primary key, a foreign key to an
// accounts table, lz4 compression) under names of their own, so the run
// leaves the server's tables alone; they are created if missing.
//
// Usage: upsert_rate <conninfo> <connections> <seconds> <document file>
// Prints: "<done> in <seconds> s: <rate>/s, median <ms> ms, max <ms> ms, failed <n>"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg/connection.h"
#include "pg/statement.h"

namespace {

using Clock = std::chrono::steady_clock;

const strov::pg::NamedStatement upsert_statement{
    "bench_upsert_world",
    "INSERT INTO probe_worlds (name, document) VALUES ($1::text, $2::bytea)"
    " ON CONFLICT (name) DO UPDATE SET document = EXCLUDED.document"};

constexpr const char* kTables =
    "CREATE TABLE IF NOT EXISTS probe_accounts (name text PRIMARY KEY, record text NOT NULL);"
    "CREATE TABLE IF NOT EXISTS probe_worlds (name text PRIMARY KEY REFERENCES probe_accounts (name)"
    " ON DELETE CASCADE, document bytea COMPRESSION lz4 NOT NULL)";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <conninfo> <connections> <seconds> <document file>\n", argv[0]);
    return 2;
  }
  const std::string conninfo = argv[1];
  const int connections = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string document = content.str();
  if (connections < 1 || seconds < 1 || document.empty()) {
    std::fprintf(stderr, "upsert_rate: bad arguments\n");
    return 2;
  }

  {
    strov::pg::Connected setup = strov::pg::connect_database(conninfo);
    if (!setup.connection) {
      std::fprintf(stderr, "upsert_rate: %s\n", setup.error.c_str());
      return 1;
    }
    strov::pg::StatementResult made = strov::pg::run_commands(*setup.connection, kTables);
    for (int i = 0; made.ok() && i < connections; ++i) {
      made = strov::pg::run_statement(*setup.connection,
                                      "INSERT INTO probe_accounts VALUES ($1::text, 'x') ON CONFLICT DO NOTHING",
                                      {strov::pg::text_param("probe" + std::to_string(i))});
    }
    if (!made.ok()) {
      std::fprintf(stderr, "upsert_rate: %s\n", made.error.c_str());
      return 1;
    }
  }

  // Every thread connects and prepares first, so the clock measures commits only.
  std::vector<std::optional<strov::pg::Connection>> links(static_cast<std::size_t>(connections));
  for (auto& link : links) {
    strov::pg::Connected opened = strov::pg::connect_database(conninfo);
    if (!opened.connection) {
      std::fprintf(stderr, "upsert_rate: %s\n", opened.error.c_str());
      return 1;
    }
    link = std::move(opened.connection);
  }

  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::atomic<long> failed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      const std::string name = "probe" + std::to_string(i);
      std::vector<double> mine;
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const strov::pg::StatementResult saved =
            strov::pg::run_named(*links[static_cast<std::size_t>(i)], upsert_statement,
                                 {strov::pg::text_param(name), strov::pg::bytes_param(document)});
        if (!saved.ok()) {
          ++failed;
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::lock_guard lock(mutex);
      latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const double median = latencies_ms.empty() ? 0 : latencies_ms[latencies_ms.size() / 2];
  const double max = latencies_ms.empty() ? 0 : latencies_ms.back();
  std::printf("%zu in %d s: %.1f/s, median %.1f ms, max %.1f ms, failed %ld\n", latencies_ms.size(), seconds,
              static_cast<double>(latencies_ms.size()) / seconds, median, max, failed.load());
  return latencies_ms.empty() ? 1 : 0;
}
