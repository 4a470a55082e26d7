#include "support/shipped_site.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void replace_shipped(std::string& text, const std::string& shipped, const std::string& replacement) {
  const std::size_t at = text.find(shipped);
  if (at == std::string::npos) throw std::runtime_error("the shipped site no longer has: " + shipped);
  text.replace(at, shipped.size(), replacement);
}

}  // namespace

std::string rendered_site_config(const std::string& site, const fs::path& dir, std::uint16_t port,
                                 const std::string& shipped_servers, const std::string& test_servers) {
  std::string text = site;
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"server {\n    listen 80;\n    listen [::]:80;\n    server_name example.com;\n"
       "    return 301 https://$host$request_uri;\n}\n",
       ""},
      {"    listen 443 ssl http2;\n    listen [::]:443 ssl http2;\n",
       "    listen 127.0.0.1:" + std::to_string(port) + ";\n"},
      {"    ssl_certificate     /etc/ssl/certs/example.com.pem;\n"
       "    ssl_certificate_key /etc/ssl/private/example.com.key;\n    ssl_protocols TLSv1.2 TLSv1.3;\n",
       ""},
      {"root /var/www/orvex-strov-game;", "root " + (dir / "game").string() + ";"},
      {shipped_servers, test_servers},
  };
  for (const auto& [shipped, replacement] : changes) replace_shipped(text, shipped, replacement);

  std::ostringstream config;
  // Started by root, the workers would run as nobody and could neither
  // write their temporary files here nor reach a socket of root's.
  if (::geteuid() == 0) config << "user root root;\n";
  config << "daemon off;\nworker_processes 1;\npid " << dir.string() << "/nginx.pid;\n"
         << "error_log " << dir.string() << "/error.log;\n"
         << "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
         << "  types { text/html html; text/javascript js; }\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config << "  " << kind << "_temp_path " << dir.string() << "/" << kind << ";\n";
  }
  config << text << "}\n";
  return config.str();
}

ShippedSite::ShippedSite(const fs::path& site_file, const std::string& shipped_servers,
                         const std::string& test_servers) {
  fs::permissions(dir_.path, fs::perms(0755));
  fs::create_directories(game_root());
  const std::string site = file_text(site_file);
  if (site.empty()) throw std::runtime_error("no site at " + site_file.string());
  const fs::path conf = dir_.path / "nginx.conf";
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = free_loopback_port();
    std::ofstream(conf, std::ios::trunc) << rendered_site_config(site, dir_.path, port, shipped_servers, test_servers);
    // -e: the error log before the configuration is read, which would
    // otherwise go to the system's log directory.
    ServerEnv env{std::nullopt, std::nullopt, dir_.path};
    env.binary = "/usr/sbin/nginx";
    env.arguments = {"-p", dir_.path.string(), "-c", conf.string(), "-e", (dir_.path / "error.log").string()};
    process_ = std::make_unique<ServerProcess>(env);
    for (int wait = 0; wait < 200 && !process_->wait_exit(0ms); ++wait) {
      try {
        if (http_exchange(port, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").status != 0) return;
      } catch (const std::runtime_error&) {
      }
      std::this_thread::sleep_for(25ms);
    }
    process_.reset();
  }
  throw std::runtime_error("nginx did not start: " + file_text(dir_.path / "error.log"));
}

ShippedSite::~ShippedSite() {
  // SIGQUIT is graceful: the master waits for its workers.
  process_->send_signal(SIGQUIT);
  process_->wait_exit(10s);
}

}  // namespace strov::test
