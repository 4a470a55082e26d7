// nginx on a free loopback port in front of several servers, as a site runs
// it over more than one: requests spread over the upstreams, and a request
// that cannot reach one (refused, reset before it was sent) goes to the next.
// Started by the test, stopped (SIGQUIT, waited for) on destruction.

#ifndef STROV_TESTS_SUPPORT_NGINX_PROXY_H_
#define STROV_TESTS_SUPPORT_NGINX_PROXY_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/server_process.h"

namespace strov::test {

// What every test's nginx.conf in `dir` starts with: the process settings,
// its files in `dir`, and the opening of the http block (with access_log
// off and the temporary paths), which the caller goes on and closes.
std::string nginx_config_start(const std::filesystem::path& dir);

struct RunningNginx {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};

// nginx in `dir`, with the configuration `config_for(port)` makes for a free
// loopback port (another port when that one is taken meanwhile), once a GET
// of `probe_target` is answered there. Throws std::runtime_error with
// nginx's error log when it is not.
RunningNginx start_nginx(const std::filesystem::path& dir,
                         const std::function<std::string(std::uint16_t port)>& config_for,
                         std::string_view probe_target);

// Gracefully: SIGQUIT, and the master waits for its workers.
void stop_nginx(ServerProcess& process);

// The whole text of a file; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

class NginxProxy {
 public:
  // Throws std::runtime_error with nginx's error log when it does not answer.
  explicit NginxProxy(const std::vector<std::uint16_t>& upstream_ports);
  ~NginxProxy();
  NginxProxy(const NginxProxy&) = delete;
  NginxProxy& operator=(const NginxProxy&) = delete;

  std::uint16_t port = 0;

 private:
  TempDir dir_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_NGINX_PROXY_H_
