/*
 * Writes an nginx configuration into a test's directory, runs nginx on it in the foreground and
 * hands it over once it answers a probe request. Callers supply the configuration through a
 * callback, because the port is picked anew on each attempt. The proxy class uses this with a
 * load-balancing configuration and shuts nginx down from its destructor.
 */
#include "support/nginx_proxy.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_client.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Continues inside the http block that nginx_config_start leaves open; the last brace written here
// closes it.
std::string config_text(const fs::path& dir, std::uint16_t port, const std::vector<std::uint16_t>& upstreams) {
  std::ostringstream text;
  text << nginx_config_start(dir);
  text << "  client_max_body_size 5m;\n  upstream strov {\n";
  // A server found down is skipped for a second, then tried again.
  for (std::uint16_t upstream : upstreams) text << "    server 127.0.0.1:" << upstream << " max_fails=1 fail_timeout=1s;\n";
  // Reusing upstream connections needs HTTP/1.1 and an emptied Connection header, since nginx
  // would otherwise send "close" upstream.
  text << "    keepalive 16;\n  }\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n"
       << "    location /api/ {\n      proxy_pass http://strov;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n      proxy_set_header Host $http_host;\n"
       << "      proxy_next_upstream error timeout;\n"
       << "    }\n  }\n}\n";
  return text.str();
}

}  // namespace

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string nginx_config_start(const fs::path& dir) {
  std::ostringstream text;
  // Started by root, the workers would run as nobody and could neither
  // write their temporary files in the test's directory nor reach a socket
  // of root's.
  if (::geteuid() == 0) text << "user root root;\n";
  // In the foreground the started process is the nginx master itself, so wait_exit and SIGQUIT act
  // on it and not on a launcher that has already exited.
  text << "daemon off;\nworker_processes 1;\npid " << dir.string() << "/nginx.pid;\n"
       << "error_log " << dir.string() << "/error.log;\n"
       << "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text << "  " << kind << "_temp_path " << dir.string() << "/" << kind << ";\n";
  }
  return text.str();
}

RunningNginx start_nginx(const fs::path& dir, const std::function<std::string(std::uint16_t port)>& config_for,
                         std::string_view probe_target) {
  const fs::path conf = dir / "nginx.conf";
  const std::string probe = "GET " + std::string(probe_target) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (int attempt = 0; attempt < 3; ++attempt) {
    RunningNginx nginx;
    nginx.port = free_loopback_port();
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before nginx starts; trunc drops the previous attempt's text.
    std::ofstream(conf, std::ios::trunc) << config_for(nginx.port);
    // -e: the error log before the configuration is read, which would
    // otherwise go to the system's log directory.
    ServerEnv env{std::nullopt, std::nullopt, dir};
    env.binary = "/usr/sbin/nginx";
    env.arguments = {"-p", dir.string(), "-c", conf.string(), "-e", (dir / "error.log").string()};
    nginx.process = std::make_unique<ServerProcess>(env);
    // Up to 200 polls 25 ms apart, about 5 s plus the time of the probes. An nginx that exits
    // early, say because its port was taken, ends the wait at once and the next attempt picks
    // another port.
    for (int wait = 0; wait < 200 && !nginx.process->wait_exit(0ms); ++wait) {
      try {
        // Any parsed status counts, even a 502 for an unreachable upstream: this shows that nginx
        // answers, not that the servers behind it do. A refused connection throws and is retried.
        if (http_exchange(nginx.port, probe).status != 0) return nginx;
      } catch (const std::runtime_error&) {
      }
      std::this_thread::sleep_for(25ms);
    }
  }
  throw std::runtime_error("nginx did not start: " + file_text(dir / "error.log"));
}

void stop_nginx(ServerProcess& process) {
  process.send_signal(SIGQUIT);
  process.wait_exit(10s);
}

NginxProxy::NginxProxy(const std::vector<std::uint16_t>& upstream_ports) {
  fs::permissions(dir_.path, fs::perms(0755));
  RunningNginx nginx = start_nginx(
      dir_.path, [&](std::uint16_t port) { return config_text(dir_.path, port, upstream_ports); }, "/api/ping");
  process_ = std::move(nginx.process);
  port = nginx.port;
}

// Runs before the members are destroyed, so nginx is told to quit while its directory still
// exists. process_ is set here, as a constructor that throws never leads to this destructor.
NginxProxy::~NginxProxy() { stop_nginx(*process_); }

}  // namespace strov::test
