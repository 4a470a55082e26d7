// The reverse proxy's link over a Unix socket (STROV_ADDR=unix:PATH): the
// socket file's mode, what the server does with a file already at the path,
// its removal at exit, the X-Forwarded-For its peers send being believed,
// and the share of the connection cap that the proxies hold together.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/descriptor_limit.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace strov::test {
namespace {

using namespace std::chrono_literals;

const std::string kPing = "GET /api/ping HTTP/1.1\r\nHost: t\r\n\r\n";

// The test's rate-limited attempts must all fall in one clock minute.
void wait_for_room_in_this_minute() {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count() % 60;
  if (second >= 45) std::this_thread::sleep_for(std::chrono::seconds(61 - second));
}

// Sets the umask for as long as it lives; the server started meanwhile
// inherits it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

std::optional<struct stat> status_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// A Unix stream socket bound at `path`; listening unless told otherwise.
// Closing it without unlinking leaves the file a killed server would leave.
int bound_socket(const std::filesystem::path& path, bool listening) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  if (listening) {
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  return fd;
}

std::string login_through_proxy(const std::string& socket, std::string_view forwarded_for) {
  std::string headers;
  if (!forwarded_for.empty()) headers = "X-Forwarded-For: " + std::string(forwarded_for) + "\r\n";
  const HttpResponse reply = http_exchange_unix(
      socket, api_request("POST", "/api/login", credentials_body("nobody", "wrong-pass"), std::nullopt, headers));
  return std::to_string(reply.status);
}

struct ProxySocketServer {
  explicit ProxySocketServer(std::vector<std::string> extra_env = {}, std::optional<unsigned> open_files = {})
      : socket((dir.path / "strov.sock").string()) {
    process = std::make_unique<ServerProcess>(ServerEnv{.data_dir = (dir.path / "data").string(),
                                                        .addr = "unix:" + socket,
                                                        .working_dir = dir.path,
                                                        .open_files_limit = open_files,
                                                        .extra_env = std::move(extra_env)});
  }
  TempDir dir;
  std::string socket;
  std::unique_ptr<ServerProcess> process;
};

TEST(ProxySocket, ServesTheProxyBelievesItsForwardedForAndRemovesTheSocketAtExit) {
  wait_for_room_in_this_minute();
  std::optional<ProxySocketServer> server;
  {
    const ScopedUmask usual(022);  // would make a new socket 0755: anybody could connect
    server.emplace();
  }
  ASSERT_TRUE(server->process->wait_for_banner()) << server->process->stderr_text();
  EXPECT_EQ(server->process->stderr_text(),
            "orvex-strov listening on unix:" + server->socket + " (data: " + (server->dir.path / "data").string() +
                ")\n");
  const std::optional<struct stat> status = status_of(server->socket);
  ASSERT_TRUE(status);
  EXPECT_TRUE(S_ISSOCK(status->st_mode));
  EXPECT_EQ(status->st_mode & 07777, 0660u);  // owner and group only, whatever the umask

  const HttpResponse ping = http_exchange_unix(server->socket, kPing);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ok":true})");

  // Each forwarded client has an allowance of its own. Garbage a client wrote
  // on the left of the proxy's entry changes nothing, and never spends the
  // allowance of the proxy's own requests or of another client.
  std::string replies;
  for (int i = 0; i < 21; ++i) replies += login_through_proxy(server->socket, "garbage, 10.7.7.7") + " ";
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "401 ";
  EXPECT_EQ(replies, expected + "429 ");
  EXPECT_EQ(login_through_proxy(server->socket, "10.7.7.7"), "429");
  EXPECT_EQ(login_through_proxy(server->socket, "10.7.7.8"), "401");
  EXPECT_EQ(login_through_proxy(server->socket, ""), "401");
  EXPECT_EQ(login_through_proxy(server->socket, "10.7.7.7, unreadable"), "401");

  // A stop removes the file: at once, as the listener closes.
  server->process->send_signal(SIGTERM);
  EXPECT_EQ(server->process->wait_exit(10s), 0);
  EXPECT_FALSE(status_of(server->socket)) << "the socket file is still there";
}

// What is at the path before the server starts: a socket a killed server left
// is replaced; a file that is not a socket, or a socket something listens on,
// is kept as it is and the start fails as a bind does.
TEST(ProxySocket, StartReplacesOnlyAStaleSocket) {
  struct Case {
    std::string what;
    std::function<int(const std::filesystem::path&)> make;  // returns a descriptor to close after, or -1
    bool starts;
    std::string error;  // after "can't bind unix:PATH: "
  };
  const Case cases[] = {
      {"nothing", [](const auto&) { return -1; }, true, ""},
      {"a socket left by a dead process",
       [](const auto& path) {
         ::close(bound_socket(path, false));
         return -1;
       },
       true, ""},
      {"a regular file",
       [](const auto& path) {
         std::ofstream(path) << "keep me";
         return -1;
       },
       false, "the path is taken by a file that is not a socket"},
      {"a directory",
       [](const auto& path) {
         std::filesystem::create_directory(path);
         return -1;
       },
       false, "the path is taken by a file that is not a socket"},
      {"a socket something listens on", [](const auto& path) { return bound_socket(path, true); }, false,
       "Address already in use (os error 98)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::filesystem::path socket = dir.path / "strov.sock";
    const int held = c.make(socket);
    const std::optional<struct stat> before = status_of(socket);
    ServerProcess process(
        ServerEnv{.data_dir = (dir.path / "data").string(), .addr = "unix:" + socket.string(), .working_dir = dir.path});
    if (c.starts) {
      ASSERT_TRUE(process.wait_for_banner()) << process.stderr_text();
      EXPECT_EQ(http_exchange_unix(socket.string(), kPing).status, 200);
      // Killed outright, the server leaves its file; the next start takes it.
      process.send_signal(SIGKILL);
      ASSERT_EQ(process.wait_exit(10s), 128 + SIGKILL);
      EXPECT_TRUE(status_of(socket));
      ServerProcess again(ServerEnv{
          .data_dir = (dir.path / "data").string(), .addr = "unix:" + socket.string(), .working_dir = dir.path});
      ASSERT_TRUE(again.wait_for_banner()) << again.stderr_text();
      EXPECT_EQ(http_exchange_unix(socket.string(), kPing).status, 200);
    } else {
      ASSERT_EQ(process.wait_exit(10s), 101);
      EXPECT_EQ(process.stderr_text(), "orvex-strov: fatal: can't bind unix:" + socket.string() + ": " + c.error + "\n");
      const std::optional<struct stat> after = status_of(socket);
      ASSERT_TRUE(after) << "the file was removed";
      EXPECT_EQ(after->st_ino, before->st_ino);
      EXPECT_EQ(after->st_mode, before->st_mode);
      if (S_ISREG(after->st_mode)) {
        std::stringstream kept;
        kept << std::ifstream(socket).rdbuf();
        EXPECT_EQ(kept.str(), "keep me");
      }
      if (held >= 0) {  // the listener that was there still takes connections
        EXPECT_NO_THROW(RawConnection::connect_unix(socket.string()));
      }
    }
    if (held >= 0) ::close(held);
  }
}

// The proxies' share of the connection cap is larger than a client's, and no
// longer unlimited: with a descriptor limit of 200 the cap is 136 (64 kept
// spare), a client's share 8 (1/16) and the proxies' 34 (1/4). Every trusted
// TCP proxy counts under the same key, as the Unix socket's peers do.
TEST(ProxySocket, TrustedProxiesTogetherHoldAQuarterOfTheConnectionCap) {
  if (raise_descriptor_limit() < 400) GTEST_SKIP() << "this process may not open enough sockets";
  constexpr unsigned kDescriptorLimit = 200;
  constexpr std::size_t kProxiesShare = (kDescriptorLimit - 64) / 4;
  constexpr std::size_t kClientShare = (kDescriptorLimit - 64) / 16;

  struct Listener {
    std::string what;
    std::function<RawConnection(std::size_t)> connect;  // the n-th proxy connection
    std::function<std::optional<RawConnection>()> client;  // an ordinary client's, if this listener has them
  };
  ProxySocketServer unix_server({}, kDescriptorLimit);
  ASSERT_TRUE(unix_server.process->wait_for_banner()) << unix_server.process->stderr_text();
  TestServer tcp_server({.open_files_limit = kDescriptorLimit,
                         .extra_env = {"STROV_TRUSTED_PROXIES=127.6.0.9, 127.6.0.10"}});
  const Listener listeners[] = {
      {"the Unix socket", [&](std::size_t) { return RawConnection::connect_unix(unix_server.socket); },
       [] { return std::optional<RawConnection>(); }},
      {"two trusted TCP proxies",
       [&](std::size_t n) { return RawConnection::connect_from(n % 2 ? "127.6.0.9" : "127.6.0.10", tcp_server.port); },
       [&] { return std::optional<RawConnection>(RawConnection::connect_from("127.6.0.1", tcp_server.port)); }},
  };
  for (const Listener& listener : listeners) {
    SCOPED_TRACE(listener.what);
    std::vector<RawConnection> held;
    for (std::size_t i = 0; i < kProxiesShare; ++i) {
      held.push_back(listener.connect(i));
      held.back().send(kPing);
      ASSERT_EQ(held.back().read_response().status, 200) << "connection " << i;
    }
    for (std::size_t extra = 0; extra < 2; ++extra) {  // from either proxy, closed unanswered
      RawConnection one_more = listener.connect(held.size() + extra);
      one_more.try_send(kPing);
      EXPECT_TRUE(one_more.closed_by_peer(5s));
      EXPECT_EQ(one_more.read_available(0ms), "");
    }
    // Clients beside the proxies keep their own share, and a freed slot is
    // the proxies' again.
    std::vector<RawConnection> clients;
    for (std::size_t i = 0; i < kClientShare; ++i) {
      std::optional<RawConnection> client = listener.client();
      if (!client) break;
      client->send(kPing);
      EXPECT_EQ(client->read_response().status, 200) << "client connection " << i;
      clients.push_back(std::move(*client));
    }
    held.front().close();
    bool served = false;  // once the close has reached the acceptor
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
      RawConnection again = listener.connect(0);
      again.try_send(kPing);
      served = !again.closed_by_peer(300ms);  // answered and kept, not closed at once
      if (!served) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(served) << "a freed slot stays taken";
  }
}

}  // namespace
}  // namespace strov::test
