/*
 * Renders one scrape as Prometheus text by appending family after family to a single string, which
 * metrics_text owns and returns. The helpers write a family's header and then its samples right
 * behind it, since the format wants the lines of a family in one group. Registry values are loaded
 * one by one as the text grows, so figures in one reply may be moments apart. The server's own
 * families get their common prefix from named, while the process_ families keep the names
 * Prometheus clients share.
 */
#include "metrics/metrics_text.h"


#include "metrics/exposition.h"

namespace strov {
namespace {

constexpr std::string_view prefix = "orvex_strov_";

std::string named(std::string_view name) { return std::string(prefix) + std::string(name); }

// Header and sample must carry the same name, so both go through named. The cast to double is
// exact up to 2^53; a larger count would be rounded.
void append_counter(std::string& out, std::string_view name, std::string_view help, const Counter& counter) {
  append_family_header(out, named(name), MetricType::counter, help);
  append_sample(out, named(name), {}, static_cast<double>(counter.value()));
}

void append_gauge(std::string& out, std::string_view name, std::string_view help, const Gauge& gauge) {
  append_family_header(out, named(name), MetricType::gauge, help);
  append_sample(out, named(name), {}, static_cast<double>(gauge.value()));
}

// Takes one snapshot and prints from that copy, so the +Inf bucket and the count agree even while
// other threads keep observing.
void append_duration(std::string& out, std::string_view name, std::string_view help,
                     const DurationHistogram& histogram) {
  append_family_header(out, named(name), MetricType::histogram, help);
  append_histogram(out, named(name), {}, histogram.snapshot());
}

// The route index picks the label as well as the counters and the histogram, so route_labels,
// replies and durations must hold the routes in the same order.
void append_http(std::string& out, const HttpMetrics& http) {
  const std::string requests = named("http_requests_total");
  // Outside the loops, because a family has one header however many series follow.
  append_family_header(out, requests, MetricType::counter, "HTTP requests answered, by route and status.");
  for (std::size_t route = 0; route < route_labels.size(); ++route) {
    for (unsigned i = 0; i < counted_statuses; ++i) {
      // Read once into a local, so the value tested against zero is the value printed.
      const std::uint64_t count = http.replies[route][i].value();
      // Leaves out pairs not yet answered, which would otherwise add a line for each route times
      // each status. Counters only rise, so a series that has appeared stays in later scrapes of
      // this process.
      if (count == 0) continue;
      // Column i stands for status lowest_counted_status + i: if the lowest were 200, column 4
      // would be labelled 204. The string needs a variable of its own because Label keeps only a
      // view, which must stay valid until append_sample returns.
      const std::string status = std::to_string(lowest_counted_status + i);
      const Label labels[] = {{"route", route_labels[route]}, {"status", status}};
      append_sample(out, requests, labels, static_cast<double>(count));
    }
  }
  const std::string durations = named("http_request_duration_seconds");
  append_family_header(out, durations, MetricType::histogram,
                       "Time from a request's first byte to its reply being handed to the connection, by route.");
  // No zero test here: a route without requests still gets its full set of buckets.
  for (std::size_t route = 0; route < route_labels.size(); ++route) {
    const Label labels[] = {{"route", route_labels[route]}};
    append_histogram(out, durations, labels, http.durations[route].snapshot());
  }
  append_gauge(out, "http_connections_open", "Client connections open on the main listener.", http.connections_open);
  append_gauge(out, "buffer_budget_held_bytes", "Bytes of request bodies and world documents held against the budget.",
               http.buffer_held_bytes);
  append_gauge(out, "buffer_budget_limit_bytes", "The buffer budget.", http.buffer_limit_bytes);
}

// Writes nothing for a missing figure, header included, so the scrape shows an absent family
// rather than a false zero. The name is used as given, so callers pass it in full.
template <typename T>
void append_process_figure(std::string& out, std::string_view name, MetricType type, std::string_view help,
                           const std::optional<T>& value) {
  if (!value) return;
  append_family_header(out, name, type, help);
  append_sample(out, name, {}, static_cast<double>(*value));
}

void append_process(std::string& out, const ProcessFigures& process) {
  append_process_figure(out, "process_cpu_seconds_total", MetricType::counter, "User and system CPU time spent in seconds.",
                        process.cpu_seconds);
  append_process_figure(out, "process_start_time_seconds", MetricType::gauge,
                        "Start time of the process since unix epoch in seconds.", process.start_time_seconds);
  append_process_figure(out, "process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes.",
                        process.resident_bytes);
  append_process_figure(out, "process_virtual_memory_bytes", MetricType::gauge, "Virtual memory size in bytes.",
                        process.virtual_bytes);
  append_process_figure(out, "process_open_fds", MetricType::gauge, "Number of open file descriptors.",
                        process.open_fds);
  append_process_figure(out, "process_max_fds", MetricType::gauge, "Maximum number of open file descriptors.",
                        process.max_fds);
}

void append_database(std::string& out, const DatabaseMetrics& database) {
  append_gauge(out, "database_connections_up", "Database connections of the pool that are open.",
               database.connections_up);
  append_gauge(out, "database_queries_waiting", "Database jobs queued for a connection of the pool.",
               database.queries_waiting);
  append_gauge(out, "database_queries_running", "Database jobs running on a connection.", database.queries_running);
  append_counter(out, "database_unavailable_total", "Database jobs that found the database unreachable or waited in the queue past its deadline.",
                 database.unavailable);
  append_counter(out, "database_errors_total", "Database statements that ran and failed.", database.errors);
  const std::string durations = named("database_query_duration_seconds");
  append_family_header(out, durations, MetricType::histogram, "Time of each database job on its connection, by kind.");
  // The kind index ties query_kinds to durations, so a new kind must take the same position in
  // both.
  for (std::size_t kind = 0; kind < query_kinds.size(); ++kind) {
    const Label labels[] = {{"kind", query_kinds[kind]}};
    append_histogram(out, durations, labels, database.durations[kind].snapshot());
  }
}

}  // namespace

std::string metrics_text(const ServerMetrics& metrics, const ProcessFigures& process) {
  std::string out;
  // Spares repeated regrowth while the helpers append; it is no limit, and longer text still grows
  // the string.
  out.reserve(32 * 1024);
  append_family_header(out, named("build_info"), MetricType::gauge, "The version and commit of this build, as labels.");
  const Label build[] = {{"version", metrics.build.version}, {"commit", metrics.build.commit}};
  // The value is a constant 1; the information is in the labels, which a query can join onto other
  // series.
  append_sample(out, named("build_info"), build, 1);
  append_http(out, metrics.http);
  append_gauge(out, "sessions_open", "Sessions signed in (on a database: every server's, counted once a minute).",
               metrics.sessions_open);
  append_gauge(out, "accounts", "Accounts held (on a database: counted once a minute).", metrics.accounts);
  append_counter(out, "rate_limit_refusals_total", "Signups and logins refused with 429 by the per-client limit.",
                 metrics.rate_limit_refusals);
  append_gauge(out, "password_hashes_waiting", "Password hashes queued for the hashing pool.", metrics.hashes_waiting);
  append_gauge(out, "password_hashes_running", "Password hashes being computed.", metrics.hashes_running);
  append_duration(out, "password_hash_duration_seconds", "Time of each password hash (signup record or login check).",
                  metrics.hash_duration);
  append_counter(out, "world_saves_total", "World saves attempted (valid documents written).", metrics.world_saves);
  append_counter(out, "world_save_failures_total", "World saves that failed and kept the previous document.",
                 metrics.world_save_failures);
  append_duration(out, "world_save_duration_seconds", "Time of each world save: its check and durable write.",
                  metrics.world_save_duration);
  append_counter(out, "accounts_file_writes_total", "Writes of the accounts file, one per batch of signups.",
                 metrics.accounts_file_writes);
  append_counter(out, "accounts_file_write_failures_total", "Writes of the accounts file that failed.",
                 metrics.accounts_file_write_failures);
  append_duration(out, "accounts_file_write_duration_seconds", "Time of each durable write of the accounts file.",
                  metrics.accounts_file_write_duration);
  append_database(out, metrics.database);
  append_process(out, process);
  return out;
}

}  // namespace strov
