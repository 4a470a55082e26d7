// Every figure the server keeps about itself, in one registry that start-up
// makes and passes to whoever records into it. Each figure is updated where
// its event happens (HTTP threads, the request thread, the workers) and read
// by the scrape on its own thread, through the atomics alone.

#ifndef STROV_METRICS_SERVER_METRICS_H_
#define STROV_METRICS_SERVER_METRICS_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "metrics/instruments.h"
#include "metrics/link_freshness.h"

namespace strov {

// The route label's values: the known routes and "other" for everything
// else, so a client cannot make up series by inventing targets.
inline constexpr std::array<std::string_view, 8> route_labels = {
    "ping", "me", "signup", "login", "logout", "world_get", "world_put", "other"};
inline constexpr std::size_t other_route = route_labels.size() - 1;

// Statuses 100-599 have a counter each per route; the scrape shows those
// that have moved.
inline constexpr unsigned lowest_counted_status = 100;
inline constexpr unsigned counted_statuses = 500;

struct HttpMetrics {
  // Replies by route and status, and how long each took from the first byte
  // of its request to the moment the reply was handed to its connection.
  std::array<std::array<Counter, counted_statuses>, route_labels.size()> replies;
  std::array<DurationHistogram, route_labels.size()> durations;
  Gauge connections_open;
  // The buffer budget (bodies and world documents held in memory).
  Gauge buffer_held_bytes;
  Gauge buffer_limit_bytes;

  // `route` indexes route_labels; a status outside 100-599 is not counted.
  void record_reply(std::size_t route, unsigned status, std::chrono::nanoseconds took);
};

// What a server on a database does with it: its pool's connections and
// queries, each query's time by kind, and the queries that failed. All stay
// zero in file mode.
inline constexpr std::array<std::string_view, 6> query_kinds = {"session", "account", "signup", "rate",
                                                                 "world_load", "world_save"};

struct DatabaseMetrics {
  Gauge connections_up;
  Gauge queries_waiting;
  Gauge queries_running;
  // Jobs that found the database unreachable or waited in the queue past
  // its deadline (each answered 503), and statements that ran and failed (a
  // timeout, a constraint nobody expected).
  Counter unavailable;
  Counter errors;
  std::array<DurationHistogram, query_kinds.size()> durations;
  // For readiness: when a job or the probe last found the link working.
  LinkFreshness link;
};

// Which build is running, for the build_info series (always 1). Set by
// start-up before any thread reads the registry, then never changed.
struct BuildLabels {
  std::string version;
  std::string commit;
};

struct ServerMetrics {
  BuildLabels build;
  HttpMetrics http;
  // Published by the request thread after each step that may change them.
  Gauge sessions_open;
  Gauge accounts;
  Counter rate_limit_refusals;
  // The hashing pool: jobs queued, jobs being hashed, and each hash's time.
  Gauge hashes_waiting;
  Gauge hashes_running;
  DurationHistogram hash_duration;
  // Each attempt to write a world (its check and durable replacement), and
  // those that failed.
  Counter world_saves;
  Counter world_save_failures;
  DurationHistogram world_save_duration;
  // Each write of the accounts file, one per batch of signups.
  Counter accounts_file_writes;
  Counter accounts_file_write_failures;
  DurationHistogram accounts_file_write_duration;
  DatabaseMetrics database;
};

}  // namespace strov

#endif  // STROV_METRICS_SERVER_METRICS_H_
