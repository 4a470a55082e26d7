// nginx on a free loopback port in front of several servers, as a site runs
// it over more than one: requests spread over the upstreams, and a request
// that cannot reach one (refused, reset before it was sent) goes to the next.
// Started by the test, stopped (SIGQUIT, waited for) on destruction.

#ifndef STROV_TESTS_SUPPORT_NGINX_PROXY_H_
#define STROV_TESTS_SUPPORT_NGINX_PROXY_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "support/server_process.h"

namespace strov::test {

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
