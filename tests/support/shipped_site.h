// A site of deploy/ run by a real nginx on a free loopback port, as shipped
// but for what a test machine must change: plain HTTP on 127.0.0.1 instead of
// the redirect on 80 and TLS on 443, the upstream's servers, and the game's
// root in the test's directory. Each of those lines must be in the file as
// shipped, or construction throws, so a site that drifts from them is seen.
// A test may name a request header from which nginx takes the client's
// address (realip: the one way to show it clients other than 127.0.0.1 and
// ::1); every use of the address, the edge limit's key included, then sees
// the address given there.
// Started by the test, stopped (SIGQUIT, waited for) on destruction.

#ifndef STROV_TESTS_SUPPORT_SHIPPED_SITE_H_
#define STROV_TESTS_SUPPORT_SHIPPED_SITE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "support/server_process.h"

namespace strov::test {

// The site's text with the test's changes, inside an nginx.conf of its own
// for `dir`; with `client_address_header` non-empty, a request from
// 127.0.0.1 carrying that header is taken to come from the address in it.
// Throws std::runtime_error naming a shipped line not found.
std::string rendered_site_config(const std::string& site, const std::filesystem::path& dir, std::uint16_t port,
                                 const std::string& shipped_servers, const std::string& test_servers,
                                 const std::string& client_address_header = "");

class ShippedSite {
 public:
  // `site_file`: the shipped site; its upstream's server lines
  // `shipped_servers`, exactly as they stand, are replaced by `test_servers`;
  // `client_address_header` as for rendered_site_config.
  // Throws std::runtime_error with nginx's error log when it does not answer.
  ShippedSite(const std::filesystem::path& site_file, const std::string& shipped_servers,
              const std::string& test_servers, const std::string& client_address_header = "");
  ~ShippedSite();
  ShippedSite(const ShippedSite&) = delete;
  ShippedSite& operator=(const ShippedSite&) = delete;

  std::uint16_t port = 0;
  std::filesystem::path game_root() const { return dir_.path / "game"; }  // served at /

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_SHIPPED_SITE_H_
