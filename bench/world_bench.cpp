// Times saving and fetching a world. Over loopback, against the real server
// on a fresh data directory: PUT and GET /api/world of a 1 KiB and a 4 MiB
// document, each on one keep-alive connection, client included. In process:
// the pieces of a save — the JSON check, writing the file, and the syncs and
// rename that make it durable (a full replacement less the plain write).
// Usage: world_bench [runs]   (default 15)

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/mixed_document.h"
#include "bench/timing.h"
#include "files/atomic_file.h"
#include "json/json_check.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using strov::bench::print_summary;
using strov::bench::time_runs;

// One keep-alive connection to the server. Beast rather than the tests' strict
// client, so that the client's own cost stays small next to the server's.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    buffer_.reserve(64 * 1024);  // Beast reads at most the spare capacity per call
    socket_.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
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

void time_over_loopback(const std::vector<Document>& documents, int runs) {
  strov::test::TestServer server;  // a fresh data directory, removed afterwards
  Client client(server.port);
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

// Writes the file the way a save would, without any sync or rename.
void write_plainly(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("plain write failed");
  }
  ::close(fd);
}

void time_save_pieces(const std::vector<Document>& documents, int runs) {
  const strov::test::TempDir scratch;
  const fs::path& dir = scratch.path;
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
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 15;
  if (runs < 1 || runs > 10000) {
    std::fprintf(stderr, "usage: %s [runs 1..10000]\n", argv[0]);
    return 2;
  }
  std::vector<Document> documents = {{"1 KiB", strov::bench::mixed_document(1024)},
                                     {"4 MiB", strov::bench::mixed_document(4 * 1024 * 1024 - 4096)}};
  try {
    std::printf("documents: %zu and %zu bytes\n", documents[0].text.size(), documents[1].text.size());
    time_over_loopback(documents, runs);
    time_save_pieces(documents, runs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "world_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
