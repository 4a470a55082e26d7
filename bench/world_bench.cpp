// Times saving and fetching a world. Over loopback, against the real server
// on a fresh data directory: PUT and GET /api/world of a 1 KiB and a 4 MiB
// document, each on one keep-alive connection, client included. In process:
// the pieces of a save — the JSON check, writing the file, and the syncs and
// rename that make it durable (a full replacement less the plain write).
// Usage: world_bench [runs] [server binary]
//        (default 15 runs, the orvex-strov beside this program)

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/mixed_document.h"
#include "bench/timing.h"
#include "server/atomic_file.h"
#include "server/json_check.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using strov::bench::print_summary;
using strov::bench::time_runs;

std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// The server as a child process with its own data directory; killed and
// reaped on destruction.
class ServerChild {
 public:
  ServerChild(const fs::path& binary, const fs::path& data_dir, std::uint16_t port) {
    std::vector<std::string> env_texts = {"STROV_DATA=" + data_dir.string(),
                                          "STROV_ADDR=127.0.0.1:" + std::to_string(port)};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).substr(0, 6) != "STROV_") env_texts.emplace_back(*entry);
    }
    std::vector<char*> env;
    for (std::string& text : env_texts) env.push_back(text.data());
    env.push_back(nullptr);
    std::string path = binary.string();
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(error));
  }
  ~ServerChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

 private:
  pid_t pid_ = -1;
};

// One keep-alive connection to the server.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    buffer_.reserve(64 * 1024);  // Beast reads at most the spare capacity per call
    const tcp::endpoint server(boost::asio::ip::address_v4::loopback(), port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      boost::system::error_code error;
      socket_.connect(server, error);
      if (!error) return;
      socket_.close();
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the server did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  http::response<http::string_body> exchange(const http::request<http::string_body>& request) {
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    // Room for the largest reply up front, so the client's own string growth
    // stays out of the figures.
    parser.get().body().reserve(8 << 20);
    http::read(socket_, buffer_, parser);
    return parser.release();
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

http::request<http::string_body> make_request(http::verb method, const char* target, std::string cookie,
                                              std::string body) {
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "bench");
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  if (method != http::verb::get) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
  }
  request.prepare_payload();
  return request;
}

void expect_ok(const http::response<http::string_body>& response, const char* what) {
  if (response.result_int() != 200) {
    throw std::runtime_error(std::string(what) + " answered " + std::to_string(response.result_int()) + ": " +
                             response.body());
  }
}

struct Document {
  const char* label;
  std::string text;
};

void time_over_loopback(const fs::path& binary, const std::vector<Document>& documents, int runs) {
  const fs::path dir = fs::temp_directory_path() / ("world_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    const std::uint16_t port = free_loopback_port();
    ServerChild server(binary, dir / "data", port);
    Client client(port);
    auto signed_up = client.exchange(
        make_request(http::verb::post, "/api/signup", "", R"({"user":"bench","pass":"bench-pass"})"));
    expect_ok(signed_up, "signup");
    const std::string set_cookie(signed_up[http::field::set_cookie]);
    const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));

    const auto get = make_request(http::verb::get, "/api/world", cookie, "");
    for (const Document& document : documents) {
      const auto put = make_request(http::verb::put, "/api/world", cookie, document.text);
      expect_ok(client.exchange(put), "PUT");  // warm-up, and the world GET reads
      if (client.exchange(get).body() != document.text) throw std::runtime_error("GET returned other bytes");

      const std::string put_name = std::string("PUT ") + document.label;
      const std::string get_name = std::string("GET ") + document.label;
      print_summary(put_name.c_str(), runs, time_runs(runs, [&] { expect_ok(client.exchange(put), "PUT"); }));
      print_summary(get_name.c_str(), runs, time_runs(runs, [&] { expect_ok(client.exchange(get), "GET"); }));
    }
  }
  fs::remove_all(dir);
}

// Writes the file the way a save would, without any sync or rename.
void write_plainly(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("plain write failed");
  }
  ::close(fd);
}

void time_save_pieces(const std::vector<Document>& documents, int runs) {
  const fs::path dir = fs::temp_directory_path() / ("world_bench_files." + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const Document& document : documents) {
    bool valid = true;
    const std::string check = std::string("json check ") + document.label;
    const std::string write = std::string("plain write ") + document.label;
    const std::string replace = std::string("atomic replace ") + document.label;
    print_summary(check.c_str(), runs, time_runs(runs, [&] { valid &= strov::is_one_json_value(document.text); }));
    print_summary(write.c_str(), runs, time_runs(runs, [&] { write_plainly(dir / "plain.json", document.text); }));
    print_summary(replace.c_str(), runs, time_runs(runs, [&] {
                    if (strov::replace_file_atomically(dir / "world.json", document.text)) {
                      throw std::runtime_error("atomic replace failed");
                    }
                  }));
    if (!valid) throw std::runtime_error("the benchmark document is not valid JSON");
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (runs < 1 || runs > 10000) {
    std::fprintf(stderr, "usage: %s [runs 1..10000] [server binary]\n", argv[0]);
    return 2;
  }
  const fs::path binary = argc > 2 ? fs::path(argv[2]) : fs::canonical("/proc/self/exe").parent_path() / "orvex-strov";
  std::vector<Document> documents = {{"1 KiB", strov::bench::mixed_document(1024)},
                                     {"4 MiB", strov::bench::mixed_document(4 * 1024 * 1024 - 4096)}};
  try {
    std::printf("documents: %zu and %zu bytes\n", documents[0].text.size(), documents[1].text.size());
    time_over_loopback(binary, documents, runs);
    time_save_pieces(documents, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "world_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
