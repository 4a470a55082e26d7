/*
 * Turns the text of a shipped nginx site into a complete configuration by exact string
 * replacement, and runs nginx on the result. The constructor reads the site once and hands
 * start_nginx a callback that renders it for a given port, then keeps the process and port that
 * come back. The destructor body runs before the members are destroyed, so nginx is stopped before
 * dir_ is removed.
 */
#include "support/shipped_site.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "support/nginx_proxy.h"

namespace strov::test {
namespace {

namespace fs = std::filesystem;

// Changes the first occurrence only. `shipped` must not be empty: an empty string is found at 0,
// so the replacement would be put in front instead of throwing.
void replace_shipped(std::string& text, const std::string& shipped, const std::string& replacement) {
  const std::size_t at = text.find(shipped);
  if (at == std::string::npos) throw std::runtime_error("the shipped site no longer has: " + shipped);
  text.replace(at, shipped.size(), replacement);
}

}  // namespace

std::string rendered_site_config(const std::string& site, const fs::path& dir, std::uint16_t port,
                                 const std::string& shipped_servers, const std::string& test_servers,
                                 const std::string& client_address_header) {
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

  std::string client_address;
  if (!client_address_header.empty()) {
    client_address = "  set_real_ip_from 127.0.0.1;\n  real_ip_header " + client_address_header + ";\n";
  }
  // The realip lines stand outside the site's server blocks, so they hold for each of them; the
  // last brace closes the block nginx_config_start leaves open.
  return nginx_config_start(dir) + "  types { text/html html; text/javascript js; }\n" + client_address + text + "}\n";
}

ShippedSite::ShippedSite(const fs::path& site_file, const std::string& shipped_servers,
                         const std::string& test_servers, const std::string& client_address_header) {
  // Workers of an nginx started as root run as another user, who must be able to pass through this
  // directory to reach game/.
  fs::permissions(dir_.path, fs::perms(0755));
  fs::create_directories(game_root());
  const std::string site = file_text(site_file);
  if (site.empty()) throw std::runtime_error("no site at " + site_file.string());
  // The callback borrows `site` and the parameters by reference, so it is valid only while this
  // constructor runs.
  RunningNginx nginx = start_nginx(
      dir_.path,
      [&](std::uint16_t port) {
        return rendered_site_config(site, dir_.path, port, shipped_servers, test_servers, client_address_header);
      },
      "/");
  process_ = std::move(nginx.process);
  port = nginx.port;
}

// A constructor that throws never gets here, so process_ has been assigned by start_nginx's
// result.
ShippedSite::~ShippedSite() { stop_nginx(*process_); }

}  // namespace strov::test
