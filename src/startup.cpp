#include "startup.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "control/control_handlers.h"
#include "control/control_socket.h"
#include "files/data_dir_lock.h"
#include "files/private_dirs.h"
#include "http/client_address.h"
#include "http/http_server.h"
#include "http/listen_address.h"
#include "http/metrics_listener.h"
#include "metrics/metrics_text.h"
#include "metrics/process_figures.h"
#include "metrics/server_metrics.h"
#include "origins/cors.h"
#include "origins/origin.h"
#include "os/heap_tuning.h"
#include "os/build_info.h"
#include "os/fatal.h"
#include "os/file_cleanup.h"
#include "os/log.h"
#include "os/stop_signals.h"
#include "pg/connection.h"
#include "pg/schema.h"
#include "server/config.h"
#include "server/local_routes.h"
#include "server/request_loop.h"
#include "server/stop_on_signals.h"
#include "storage/database/database_storage.h"
#include "storage/files/file_storage.h"
#include "worlds/open_world_files.h"
#include "worlds/world_store.h"

namespace strov {
namespace {

// Binds `listen` (HttpServer::listen or MetricsListener::listen) on the
// configured address; none, or the reason it could not.
template <typename Listen>
std::optional<std::string> bind_configured(const std::string& addr, Listen listen) {
  ResolvedAddress resolved = resolve_listen_address(addr);
  if (!resolved.error.empty()) return resolved.error;
  return listen(resolved.endpoints);
}

// Creates the data directory, its missing parents and worlds/, each new one
// owner-only; none, or why the directory is not fit to hold accounts and
// worlds. One that others may write to is refused: anyone could plant a
// world for a name before its signup, or a link where a save writes.
// What went wrong, as "can't create data dir: <dir>: <why>" says it: the fixed
// message first, so that a watcher matching it finds every such line.
struct DataDirProblem {
  std::string dir;  // the directory concerned, as configured
  std::string why;
};

std::optional<DataDirProblem> make_data_dir(const ServerConfig& config) {
  const std::filesystem::path worlds = worlds_dir(config);
  const std::string shown_data_dir = config.data_dir.empty() ? "." : config.data_dir;
  // One directory at a time, so that the line names the one that failed.
  for (const auto& [dir, shown] : {std::pair{std::filesystem::path(config.data_dir), shown_data_dir},
                                   std::pair{worlds, worlds.string()}}) {
    if (std::error_code error = make_private_directories(dir)) return DataDirProblem{shown, os_error_text(error)};
  }
  for (const auto& [dir, shown] : {std::pair{std::filesystem::path(config.data_dir), shown_data_dir},
                                   std::pair{worlds, worlds.string()}}) {
    const OthersMayWrite others = others_may_write(dir);
    if (others.error) return DataDirProblem{shown, os_error_text(others.error)};
    if (others.writable) return DataDirProblem{shown, "writable by others"};
  }
  return std::nullopt;
}

// The main listener: a Unix socket for "unix:PATH", else TCP like the
// scrape listener.
std::optional<std::string> bind_listener(HttpServer& http, const std::string& addr) {
  if (names_unix_socket(addr)) {
    UnixSocketPath path = unix_socket_path(addr);
    if (!path.error.empty()) return path.error;
    return http.listen_unix(path.path);
  }
  return bind_configured(addr, [&http](const auto& endpoints) { return http.listen(endpoints); });
}

// The control socket's requests, handed to the request thread.
ControlSocket::Handle control_handle(HttpServer& http, ServerState& state, Workers& workers) {
  return [&http, &state, &workers](ControlRequest request, ControlSocket::Answer answer) {
    http.resume_later(Request(), [request = std::move(request), answer = std::move(answer), &state,
                                  &workers](Request) mutable {
      answer_control_request(std::move(request), std::move(answer), state, workers);
    });
  };
}

// File mode's directory: made and locked before anything reads or writes
// users.json; none, or the fatal report already made.
bool prepare_data_dir(const ServerConfig& config, std::optional<DataDirLocking>& locking) {
  if (std::optional<DataDirProblem> problem = make_data_dir(config)) {
    report_fatal("can't create data dir", problem->dir + ": " + problem->why);
    return false;
  }
  // A second server on the same directory would keep accounts of its own
  // and each would overwrite the other's in the file. Held until the
  // process ends.
  locking = lock_data_dir(config.data_dir);
  if (locking->error) {
    report_fatal("can't lock data dir", locking->error == std::errc::operation_would_block
                                            ? "another process holds " + data_dir_lock_path(config.data_dir).string()
                                            : os_error_text(locking->error));
    return false;
  }
  return true;
}

// A database mode's start: the database reached and its schema brought up
// to this server's before anything is served, so several servers starting
// at once agree on it. Returns which database it is ("<db> on <host>:<port>"),
// or none after the fatal report.
std::optional<std::string> open_database(const std::string& url) {
  pg::Connected connected = pg::connect_database(url);
  if (!connected.connection) {
    report_fatal("can't open database", connected.error);
    return std::nullopt;
  }
  const pg::SchemaOutcome schema =
      pg::migrate_schema(*connected.connection, pg::server_migrations(),
                         pg::MigrationLockWait{.waiting = [](std::string_view line) { write_stderr_line(line); }});
  if (!schema.ok()) {
    report_fatal("can't open database", schema.error);
    return std::nullopt;
  }
  return connected.connection->target_text();
}

}  // namespace

int run_server(std::size_t buffered_bytes) {
  keep_large_blocks_in_heaps();
  ServerConfig config;
  config.data_dir = read_setting("STROV_DATA", default_data_dir);
  config.database_url = read_optional_setting("STROV_DATABASE_URL");

  // With a database the server keeps nothing on disk: no directory is made
  // or locked, as every server on the database shares it.
  std::optional<DataDirLocking> locking;
  if (!config.database_url && !prepare_data_dir(config, locking)) return fatal_exit_status;

  config.listen_addr = read_setting("STROV_ADDR", default_listen_addr);
  TrustedProxiesParse trusted = parse_trusted_proxies(read_setting("STROV_TRUSTED_PROXIES", ""));
  if (!trusted.proxies) {
    report_fatal("bad STROV_TRUSTED_PROXIES", "not an address or prefix: " + trusted.bad_entry);
    return fatal_exit_status;
  }
  OriginsParse allowed = parse_origin_list(read_setting("STROV_ALLOWED_ORIGINS", ""));
  if (!allowed.origins) {
    report_fatal("bad STROV_ALLOWED_ORIGINS", "not an origin (scheme://host[:port]): " + allowed.bad_entry);
    return fatal_exit_status;
  }
  config.metrics_addr = read_optional_setting("STROV_METRICS_ADDR");
  if (std::optional<std::string> count = read_optional_setting("STROV_DATABASE_CONNECTIONS")) {
    config.database_connections = parse_connection_count(*count);
    if (!config.database_connections) {
      report_fatal("bad STROV_DATABASE_CONNECTIONS",
                   "not a number from 1 to " + std::to_string(max_database_connections) + ": " + *count);
      return fatal_exit_status;
    }
  }
  if (std::optional<std::string> seconds = read_optional_setting("STROV_DRAIN_SECONDS")) {
    const std::optional<unsigned> parsed = parse_drain_seconds(*seconds);
    if (!parsed) {
      report_fatal("bad STROV_DRAIN_SECONDS",
                   "not a number from 0 to " + std::to_string(max_drain_seconds) + ": " + *seconds);
      return fatal_exit_status;
    }
    config.drain_seconds = *parsed;
  }
  std::optional<std::string> database;
  if (config.database_url) {
    database = open_database(*config.database_url);
    if (!database) return fatal_exit_status;
  }

  // Made first and gone last: every thread below records into it.
  ServerMetrics metrics;
  metrics.build = {std::string(build_version()), std::string(build_commit())};
  // The world files kept open between GETs, at most; the HTTP server keeps
  // their descriptors from connections.
  constexpr std::size_t world_files_kept_open = OpenWorldFiles::default_capacity;
  HttpServer http({.trusted = *trusted.proxies,
                   .buffered_bytes = buffered_bytes,
                   .files_kept_open = world_files_kept_open,
                   .metrics = &metrics.http});
  const RequestRules rules{.trusted_proxies = std::move(*trusted.proxies),
                           .allowed_origins = std::move(*allowed.origins)};
  // What the HTTP threads read to answer /api/me and world GETs themselves:
  // made before they start, shared with the storage that changes it.
  auto session_table = std::make_shared<SessionTable>();
  auto session_cache = std::make_shared<SessionCache>();
  std::shared_ptr<const WorldStore> worlds;
  auto world_reads = std::make_shared<WorldReadLink>(http.loops());
  std::shared_ptr<const SharedReads> shared_reads;
  if (config.database_url) {
    shared_reads = std::make_shared<DatabaseReads>(session_cache, world_reads);
  } else {
    WorldStore store{.data_dir = config.data_dir};
    store.checked = std::make_shared<CheckedFiles>();
    store.open_files = std::make_shared<OpenWorldFiles>(world_files_kept_open);
    worlds = std::make_shared<const WorldStore>(std::move(store));
    shared_reads = std::make_shared<FileReads>(session_table, worlds);
  }
  http.answer_locally(local_answer(rules, std::move(shared_reads)));
  // The layer's own refusals carry the CORS lines of every other reply, so a
  // page on a listed origin can read why its request was refused.
  http.add_to_refusals(
      [allowed = rules.allowed_origins](const RequestHead& head) { return cors_reply_fields(head, allowed); });
  if (std::optional<std::string> error = bind_listener(http, config.listen_addr)) {
    report_fatal("can't bind " + config.listen_addr, *error);
    return fatal_exit_status;
  }
  std::optional<FileToRemove> socket_file;
  if (const std::optional<SocketFile>& file = http.socket_file()) {
    // The drain (or the server's destructor) removes the file when the
    // server stops; a signal that ends the process removes it too. Only a
    // process killed outright leaves it, and the next start replaces it.
    unlink_on_termination_signals(file->path, file->device, file->inode);
    socket_file = FileToRemove{file->path, file->device, file->inode};
  }
  // File mode: the admin command's way to a running server. Without it the
  // server still serves; the admin command then refuses to change anything.
  std::optional<ControlSocket> control;
  if (!config.database_url) {
    control.emplace();
    const std::string path = control_socket_path(config.data_dir).string();
    if (std::optional<std::string> error = control->listen(path)) {
      write_stderr_line("control socket " + path + " not available: " + *error);
      control.reset();
    }
  }
  // Only when asked for: otherwise no socket and no thread.
  std::optional<MetricsListener> scrape;
  // Set on the main thread as a drain begins; read by the scrape thread.
  std::atomic<bool> draining{false};
  if (config.metrics_addr) {
    // The scrape starts after the main listener is up, so a /ready answer
    // means it is listening; what is left is a drain and the database.
    const bool with_database = config.database_url.has_value();
    auto ready = [&metrics, &draining, with_database]() -> std::optional<std::string> {
      if (draining.load()) return "draining";
      if (with_database && !metrics.database.link.fresh(std::chrono::steady_clock::now())) {
        return "database unavailable";
      }
      return std::nullopt;
    };
    scrape.emplace([&metrics] { return metrics_text(metrics, read_process_figures()); }, std::move(ready));
    auto listen_scrape = [&scrape](const auto& endpoints) { return scrape->listen(endpoints); };
    if (std::optional<std::string> error = bind_configured(*config.metrics_addr, listen_scrape)) {
      report_fatal("can't bind " + *config.metrics_addr, *error);
      return fatal_exit_status;
    }
  }

  // Every thread from here on is started with the stop signals blocked, so
  // they reach the main thread alone (see StopOnSignals).
  block_stop_signals();
  http.start();  // connections are accepted and queued from here on
  if (scrape) scrape->start();
  write_stderr_line(banner_line(config, database));

  const WorkPool::Deliver deliver = [&http](Request request, Resumption resume) {
    http.resume_later(std::move(request), std::move(resume));
  };
  // The stop signals are taken while the loop runs, and given back to their
  // default (a signal ends the process) before the workers stop.
  const DrainTimes drain_times{.deadline = std::chrono::seconds(config.drain_seconds)};
  auto serve = [&](Storage& storage) {
    // Database work that has not started a second before the cut is answered
    // "try again" while its connection can still take the reply.
    const StopOnSignals stop_on_signals(
        http, drain_times, socket_file,
        [&storage, &draining](std::chrono::steady_clock::time_point last_call) {
          draining = true;
          storage.stop_starting_at(last_call - std::chrono::seconds(1));
        });
    run_request_loop(http, storage, rules, metrics);
  };
  if (config.database_url) {
    // The pools' threads stop before the storage whose steps they return.
    Workers workers(deliver, metrics);
    pg::ConnectionPoolSettings settings{.conninfo = *config.database_url};
    if (config.database_connections) settings.connections = *config.database_connections;
    DatabaseStorage storage(std::move(settings), workers, deliver, std::move(session_cache), std::move(world_reads));
    serve(storage);
    return 0;
  }

  // Declared in this order so that the pools' threads have stopped before
  // the tables their results refer to go.
  ServerState state;
  state.users_file = users_file(config);
  state.users = load_users(state.users_file);
  // Room to double before the table rehashes: a rehash of a million accounts
  // would stall the request thread when a signup batch lands.
  state.users.reserve(state.users.size() * 2);
  state.sessions = std::move(session_table);
  state.worlds = std::move(worlds);
  Workers workers(deliver, metrics);
  FileStorage storage(state, workers);
  if (control) control->start(control_handle(http, state, workers));
  serve(storage);
  if (control) control->stop();
  return 0;
}

}  // namespace strov
