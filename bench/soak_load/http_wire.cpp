/*
 * Builds requests as text and parses replies out of the bytes buffered in connection.pending. The
 * parsers look there first, call read_more only when the bytes run short, and erase what they have
 * consumed once a head or body is complete. What is left over begins the next reply, so one
 * connection's replies must be read one after another. read_reply joins the steps: a head,
 * skipping interim ones, then a chunked or counted body. Failures travel up as text, mostly with
 * the part of the reply that was being read.
 */
#include "bench/soak_load/http_wire.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace soak {

namespace {

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
// Bounds what is buffered while looking for the end of a head or framing line. It is tested before
// each further read, so pending can pass it by up to one read.
constexpr std::size_t max_head_bytes = 64 * 1024;

// The casts matter: tolower is undefined for a negative char.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads more bytes onto connection.pending; the failure text, empty on success.
asio::awaitable<std::string> read_more(Connection& connection, ReadPace pace) {
  // Grows pending so the socket writes straight into it, then shrinks it to what arrived: 100
  // bytes held and 30 read at the default pace give sizes 100, 65636, 130. Growing may move the
  // buffer, so callers keep offsets across this call, not pointers or views.
  const std::size_t old_size = connection.pending.size();
  connection.pending.resize(old_size + pace.bytes_per_read);
  auto [error, got] = co_await connection.socket.async_read_some(
      asio::buffer(connection.pending.data() + old_size, pace.bytes_per_read), as_value);
  // Comes before the error test, so that a failed read leaves no filler bytes behind.
  connection.pending.resize(old_size + got);
  if (error) co_return error == asio::error::eof ? std::string("connection closed by the server") : error.message();
  if (pace.pause != Clock::duration{}) co_await sleep_for(pace.pause);
  co_return std::string();
}

// Makes pending hold at least `count` bytes from its start.
asio::awaitable<std::string> fill_to(Connection& connection, std::size_t count, ReadPace pace) {
  while (connection.pending.size() < count) {
    std::string failure = co_await read_more(connection, pace);
    if (!failure.empty()) co_return failure;
  }
  co_return std::string();
}

// The offset just past the next CRLF at or after `from`, reading as needed.
asio::awaitable<Outcome<std::size_t>> line_end(Connection& connection, std::size_t from, ReadPace pace) {
  for (;;) {
    // Searching again from the same place after each read finds a CRLF whose two bytes came in
    // different reads.
    std::size_t found = connection.pending.find("\r\n", from);
    if (found != std::string::npos) co_return success(found + 2);
    if (connection.pending.size() - from > max_head_bytes) co_return failed<std::size_t>("framing line too long");
    std::string failure = co_await read_more(connection, pace);
    if (!failure.empty()) co_return failed<std::size_t>(failure);
  }
}

// Parses the head at the start of pending and removes it.
Outcome<Reply> take_head(Connection& connection, std::size_t head_end) {
  // This view and those cut from it point into pending, which must stay unchanged until the erase
  // below; the reply gets copies.
  std::string_view head(connection.pending.data(), head_end);
  Reply reply;
  std::size_t line_stop = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_stop);
  // Twelve bytes cover the version, a space and three status digits, so the fixed offsets below
  // stay in range.
  if (status_line.size() < 12 || (status_line.substr(0, 9) != "HTTP/1.1 " && status_line.substr(0, 9) != "HTTP/1.0 "))
    return failed<Reply>("not an HTTP reply: " + std::string(status_line.substr(0, 80)));
  reply.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  bool http10 = status_line[7] == '0';
  // Stops at the empty line that ends the head. For "HTTP/1.1 200 OK" without fields, at is 17 and
  // the head 19 bytes, so the loop does not run.
  for (std::size_t at = line_stop + 2; at + 2 < head.size();) {
    std::size_t stop = head.find("\r\n", at);
    std::string_view line = head.substr(at, stop - at);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return failed<Reply>("malformed header line: " + std::string(line));
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    at = stop + 2;
  }
  auto connection_field = reply.header("Connection");
  // Without a Connection field the version decides: HTTP/1.1 stays open by default, HTTP/1.0
  // closes.
  reply.closes = connection_field ? same_text(*connection_field, "close") : http10;
  connection.pending.erase(0, head_end);
  return success(std::move(reply));
}

asio::awaitable<Outcome<Reply>> read_one_head(Connection& connection, ReadPace pace) {
  for (;;) {
    std::size_t found = connection.pending.find("\r\n\r\n");
    if (found != std::string::npos) co_return take_head(connection, found + 4);
    if (connection.pending.size() > max_head_bytes) co_return failed<Reply>("reply head too long");
    std::string failure = co_await read_more(connection, pace);
    if (!failure.empty()) {
      // An empty buffer means the connection ended between replies; otherwise the text says that a
      // head was cut off.
      co_return failed<Reply>(connection.pending.empty() ? failure : failure + " within a reply head");
    }
  }
}

// Walks through pending by offset and erases only at the end, so the whole framed body is buffered
// at once. For "5\r\nhello\r\n0\r\n\r\n" the offset goes 3, 10, 13, 15, and 15 bytes are erased.
asio::awaitable<std::string> read_chunked(Connection& connection, Reply& reply, ReadPace pace) {
  std::size_t at = 0;
  for (;;) {
    auto size_end = co_await line_end(connection, at, pace);
    if (!size_end) co_return size_end.failure + " within a chunked body";
    char* digits_end = nullptr;
    // Parsing stops at the first character that is not a hex digit, so an extension after the size
    // is ignored. line_end has already made sure that the size line is complete.
    const unsigned long size = std::strtoul(connection.pending.c_str() + at, &digits_end, 16);
    if (digits_end == connection.pending.c_str() + at) co_return std::string("malformed chunk size line");
    at = *size_end;
    if (size == 0) break;
    // The extra 2 bytes are the CRLF that closes the chunk, checked below before the data is
    // accepted.
    std::string failure = co_await fill_to(connection, at + size + 2, pace);
    if (!failure.empty()) co_return failure + " within a chunk";
    if (connection.pending.compare(at + size, 2, "\r\n") != 0) co_return std::string("chunk not followed by CRLF");
    reply.body.append(connection.pending, at, size);
    at += size + 2;
  }
  for (;;) {  // trailer fields, then the empty line
    auto trailer_end = co_await line_end(connection, at, pace);
    if (!trailer_end) co_return trailer_end.failure + " within the trailer";
    // A line of just CRLF ends where it began plus 2.
    const bool last = *trailer_end == at + 2;
    at = *trailer_end;
    if (last) break;
  }
  connection.pending.erase(0, at);
  co_return std::string();
}

}  // namespace

// The view points into this reply's headers, so it holds only while the reply lives and they are
// unchanged.
std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (same_text(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::string make_request(std::string_view method, std::string_view target, std::string_view header_lines,
                         std::string_view body) {
  std::string text;
  text.reserve(200 + header_lines.size() + body.size());
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: soak\r\n").append(header_lines);
  // An empty PUT or POST still states a length of 0, which tells the server that no body follows.
  if (!body.empty() || method == "PUT" || method == "POST") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

// A body belonging to this head stays in pending; calling read_reply next would take it for a
// head.
asio::awaitable<Outcome<Reply>> read_head(Connection& connection) { co_return co_await read_one_head(connection, ReadPace{}); }

asio::awaitable<Outcome<Reply>> read_reply(Connection& connection, ReadPace pace) {
  for (;;) {
    auto reply = co_await read_one_head(connection, pace);
    if (!reply) co_return reply;
    // Interim replies have no body, so the next head follows directly.
    if (reply->status >= 100 && reply->status < 200) continue;
    // Looked at before Content-Length, since chunked framing overrides a length in HTTP/1.1.
    auto encoding = reply->header("Transfer-Encoding");
    if (encoding && same_text(*encoding, "chunked")) {
      std::string failure = co_await read_chunked(connection, *reply, pace);
      if (!failure.empty()) co_return failed<Reply>(failure);
      co_return reply;
    }
    auto length_field = reply->header("Content-Length");
    // Reading until the server closes is not supported, so a reply without either framing counts
    // as a failure.
    if (!length_field) co_return failed<Reply>("reply without Content-Length or chunked framing");
    const std::size_t length = std::strtoul(std::string(*length_field).c_str(), nullptr, 10);
    std::string failure = co_await fill_to(connection, length, pace);
    if (!failure.empty()) co_return failed<Reply>(failure + " within a reply body");
    reply->body.assign(connection.pending, 0, length);
    // Removes just this body; bytes after it stay for the next call.
    connection.pending.erase(0, length);
    co_return reply;
  }
}

}  // namespace soak
