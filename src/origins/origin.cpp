/*
 * Turns Origin fields, Host fields and the configured list into Origin values that can be compared
 * with ==. parse_origin takes the scheme from the text and origin_of_host from its caller; both
 * leave host and port to read_authority, which puts them in normal form. Bad text gives an empty
 * optional at each step, never a partial origin. parse_origin_list runs parse_origin on its
 * entries, and AllowedOrigins::lists relies on both sides having that same form.
 */
#include "origins/origin.h"

#include <boost/asio/ip/address_v6.hpp>
#include <algorithm>

#include "text/ascii_text.h"

namespace strov {
namespace {

// Spelled out for ASCII, so the answer does not vary with the locale as std::isalpha's can.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The names browsers put in Origin and Host: internationalised ones arrive
// in their ASCII form already.
bool is_host_name(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

// "[...]" holding an IPv6 address without a zone, in its canonical text.
std::optional<std::string> ipv6_literal(std::string_view bracketed) {
  // The caller passes text that starts with "[" and ends with "]", so the size is at least 2 and
  // the subtraction cannot wrap.
  std::string_view inside = bracketed.substr(1, bracketed.size() - 2);
  // Boost's parser accepts a "%zone" suffix, so it is turned away before the call.
  if (inside.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const boost::asio::ip::address_v6 address = boost::asio::ip::make_address_v6(std::string(inside), error);
  if (error) return std::nullopt;
  // Appended rather than "[" + text: GCC 12 misreads that form as an overlapping copy.
  std::string canonical = "[";
  // "[0:0:0:0:0:0:0:1]" comes out as "[::1]", so both spellings compare equal.
  canonical.append(address.to_string()).append("]");
  return canonical;
}

// Digits up to 65535; leading zeros allowed. An empty port is no port.
bool read_port(std::string_view digits, std::optional<std::uint16_t>& port) {
  // "host:" therefore succeeds with `port` left unset, the same as "host".
  if (digits.empty()) return true;
  unsigned value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the largest value ever computed is 65535 * 10 + 9 and a long
    // run of digits cannot overflow.
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// "host" or "host:port" under a lower-case `scheme`.
std::optional<Origin> read_authority(std::string scheme, std::string_view authority) {
  Origin origin{.scheme = std::move(scheme), .host = {}, .port = {}};
  std::string_view port_text;
  bool has_port = false;
  // Brackets are handled first because an IPv6 address has colons of its own, and a search for the
  // first colon would cut it apart.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::optional<std::string> literal = ipv6_literal(authority.substr(0, close + 1));
    if (!literal) return std::nullopt;
    origin.host = std::move(*literal);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the bracket: "[::1]8080" is refused.
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    // With no colon this is npos, and substr then takes the whole text. In "a:b:80" the port text
    // is "b:80", which read_port refuses.
    const std::size_t colon = authority.find(':');
    std::string_view name = authority.substr(0, colon);
    // This also keeps out paths and user names, since "/" and "@" are not host characters.
    if (!is_host_name(name)) return std::nullopt;
    origin.host = lower_ascii(name);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port && !read_port(port_text, origin.port)) return std::nullopt;
  // Port 443 is dropped under "https" but kept under "http", where it names a different origin.
  if (origin.port && origin.port == default_port(origin.scheme)) origin.port.reset();
  return origin;
}

}  // namespace

std::optional<Origin> parse_origin(std::string_view text) {
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, separator);
  if (!is_scheme(scheme)) return std::nullopt;
  return read_authority(lower_ascii(scheme), text.substr(separator + 3));
}

std::optional<Origin> origin_of_host(std::string_view scheme, std::string_view host_field) {
  // The scheme is not lowered here: "HTTPS" would miss its default port and equal no origin from
  // parse_origin.
  return read_authority(std::string(scheme), host_field);
}

bool AllowedOrigins::lists(const Origin& origin) const {
  return std::find(listed.begin(), listed.end(), origin) != listed.end();
}

OriginsParse parse_origin_list(std::string_view text) {
  OriginsParse parse;
  // An empty list is set up at once, so that a missing one means only that an entry failed.
  parse.origins.emplace();
  if (trim_ows(text).empty()) return parse;
  for (std::string_view entry : split_at(text, ',')) {
    entry = trim_ows(entry);
    if (entry == "*") {
      parse.origins->any_for_tokens = true;
      continue;
    }
    std::optional<Origin> origin = parse_origin(entry);
    // The first bad entry discards the origins gathered so far. An entry that is empty after
    // trimming is bad too.
    if (!origin) {
      parse.origins.reset();
      parse.bad_entry = std::string(entry);
      return parse;
    }
    parse.origins->listed.push_back(std::move(*origin));
  }
  return parse;
}

}  // namespace strov
