// A TCP relay on loopback between a client and a server, for tests of a
// link that breaks at a chosen moment: it forwards both ways, and the first
// time a client sends bytes holding `marker` it cuts that connection, either
// before those bytes reach the server, or once the server's next bytes (the
// answer to them) arrive, which it drops. Every other connection, and every
// one after the cut, is relayed whole; unless the server is to look away for
// a while after the cut, when every connection goes with it and new ones
// are closed as they come until that time has passed. One thread of its own does all the
// relaying; the test's thread only builds it, asks and destroys it.

#ifndef STROV_TESTS_SUPPORT_CUTTING_PROXY_H_
#define STROV_TESTS_SUPPORT_CUTTING_PROXY_H_

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace strov::test {

class CuttingProxy {
 public:
  enum class Cut { before_the_marked_bytes, before_their_answer };

  // Listens on a free loopback port; throws std::runtime_error when it cannot.
  CuttingProxy(int server_port, std::string marker, Cut cut,
               std::chrono::milliseconds away_after_cut = std::chrono::milliseconds(0));
  ~CuttingProxy();  // closes every connection it relays
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  // Whether the cut has happened.
  bool cut() const { return cut_done_; }

 private:
  void relay();

  const int server_port_;
  const std::string marker_;
  const Cut cut_;
  const std::chrono::milliseconds away_after_cut_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace strov::test

#endif  // STROV_TESTS_SUPPORT_CUTTING_PROXY_H_
