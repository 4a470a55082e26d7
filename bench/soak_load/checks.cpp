/*
 * Holds replies that were already read in full against what the caller expects and puts any
 * difference into words. Comparison is by exact bytes, so a change of spacing or attribute order
 * counts as wrong too. Most checks return text that is empty for a right reply; session_cookie
 * hands back the cookie instead and carries its complaint as a failure. No state is kept between
 * calls.
 */
#include "bench/soak_load/checks.h"

#include <algorithm>

namespace soak {

namespace {

std::string shown(std::string_view text) {
  // A reply body can be a world of megabytes, so a message quotes at most this much and gives the
  // full size instead.
  constexpr std::size_t limit = 120;
  std::string out(text.substr(0, limit));
  if (text.size() > limit) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string check_reply(const Reply& reply, int status, std::string_view body) {
  if (reply.status != status || reply.body != body) {
    return "expected " + std::to_string(status) + " " + std::string(body) + ", got " + std::to_string(reply.status) +
           " " + shown(reply.body);
  }
  auto type = reply.header("Content-Type");
  if (!type || *type != "application/json") return "reply " + std::to_string(status) + " without JSON Content-Type";
  return {};
}

std::string check_document(const Reply& reply, std::string_view document) {
  if (reply.status != 200) return "world GET: expected 200, got " + std::to_string(reply.status) + " " + shown(reply.body);
  if (reply.body == document) {
    auto type = reply.header("Content-Type");
    return type && *type == "application/json" ? std::string() : "world GET without JSON Content-Type";
  }
  // With both ends given, mismatch stops at the shorter text: a reply cut off after 1000 of 1024
  // matching bytes reports its first difference at byte 1000.
  auto mismatch = std::mismatch(reply.body.begin(), reply.body.end(), document.begin(), document.end());
  return "world GET: " + std::to_string(reply.body.size()) + " bytes where " + std::to_string(document.size()) +
         " were saved, first difference at byte " + std::to_string(mismatch.first - reply.body.begin()) +
         "; starts " + shown(reply.body.substr(0, 60));
}

Outcome<std::string> session_cookie(const Reply& reply) {
  constexpr std::string_view prefix = "orvex_session=";
  constexpr std::string_view attributes = "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax";
  auto field = reply.header("Set-Cookie");
  if (!field) return failed<std::string>("no Set-Cookie on a 200 sign-in");
  const std::string_view value = *field;
  // The size test comes first and ends the condition early, so the substr calls after it cannot
  // start past the end and throw. A right value has 14 + 64 + 57 = 135 bytes.
  if (value.size() != prefix.size() + 64 + attributes.size() || value.substr(0, prefix.size()) != prefix ||
      !is_lower_hex(value.substr(prefix.size(), 64)) || value.substr(prefix.size() + 64) != attributes) {
    return failed<std::string>("malformed session cookie: " + std::string(value));
  }
  // Drops the attributes: the first 78 bytes are the name, the equals sign and the 64 hex digits.
  return success(std::string(value.substr(0, prefix.size() + 64)));
}

std::string check_cleared_cookie(const Reply& reply) {
  auto field = reply.header("Set-Cookie");
  if (!field || *field != "orvex_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax")
    return "logout without the cookie-clearing Set-Cookie";
  return {};
}

// The name goes in unescaped, so it must hold nothing that JSON would escape, such as a quote or a
// backslash.
std::string user_body(std::string_view name) { return "{\"user\":\"" + std::string(name) + "\"}"; }

std::string saved_body(std::size_t bytes) { return "{\"bytes\":" + std::to_string(bytes) + ",\"ok\":true}"; }

}  // namespace soak
