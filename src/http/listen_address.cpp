/*
 * Turns the text of a listen setting into a Unix socket path or a list of TCP endpoints. The two
 * public parsers are separate, and names_unix_socket tells which one fits. For TCP, the port is
 * split off first, then the host is tried as a bracketed IPv6 literal, as an IPv4 literal and last
 * as a name for the system resolver, which can block. Bad input and failed lookups come back as
 * error text beside an empty result.
 */
#include "http/listen_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace strov {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSyntaxError = "invalid socket address";
constexpr std::string_view kUnixPrefix = "unix:";
constexpr std::string_view kLookupError = "failed to look up address information: ";

ResolvedAddress syntax_error() { return {{}, std::string(kSyntaxError)}; }

// Digits only, so a sign or a space is refused; 0 and leading zeros pass ("0080" gives 80).
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // also stops overflow on long input
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<ip::address_v4> parse_ipv4(const std::string& text) {
  in_addr raw{};
  // inet_pton takes only the full four-part form, so a short one such as "127.1" yields nothing
  // here and is then looked up as a host name.
  if (::inet_pton(AF_INET, text.c_str(), &raw) != 1) return std::nullopt;
  return ip::address_v4(ntohl(raw.s_addr));
}

// A zone is a decimal interface index or the name of an existing interface.
std::optional<unsigned long> parse_zone(const std::string& zone) {
  if (zone.empty()) return std::nullopt;
  if (zone.find_first_not_of("0123456789") == std::string::npos) {
    // The largest index, 4294967295, has ten digits. The length limit keeps stoull from throwing
    // on longer input, and the check below refuses ten-digit values that are still too large.
    if (zone.size() > 10) return std::nullopt;
    const unsigned long long index = std::stoull(zone);
    if (index > UINT32_MAX) return std::nullopt;
    return static_cast<unsigned long>(index);
  }
  const unsigned index = ::if_nametoindex(zone.c_str());
  if (index == 0) return std::nullopt;
  return index;
}

// The text between the brackets: an IPv6 literal with an optional "%zone".
std::optional<ip::address_v6> parse_bracketed_ipv6(std::string_view text) {
  const std::size_t percent = text.find('%');
  // Without a '%', percent is npos and substr takes the whole text.
  const std::string literal(text.substr(0, percent));
  in6_addr raw{};
  if (::inet_pton(AF_INET6, literal.c_str(), &raw) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), raw.s6_addr, bytes.size());
  unsigned long scope = 0;
  if (percent != std::string_view::npos) {
    const auto zone = parse_zone(std::string(text.substr(percent + 1)));
    if (!zone) return std::nullopt;
    scope = *zone;
  }
  return ip::address_v6(bytes, static_cast<ip::scope_id_type>(scope));
}

// errno says something about the failure only when the code is EAI_SYSTEM; for other codes it is
// left out of the text.
std::string lookup_error_text(int code, int saved_errno) {
  std::string text(kLookupError);
  text += ::gai_strerror(code);
  if (code == EAI_SYSTEM) {
    text += " (os error " + std::to_string(saved_errno) + ")";
  }
  return text;
}

ResolvedAddress resolve_host_name(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the resolver may list the same address once for each type, which would
  // give duplicate endpoints.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* results = nullptr;
  errno = 0;
  // No service name is passed, so the results carry no port; the caller's is put into each
  // endpoint below.
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &results);
  if (code != 0) return {{}, lookup_error_text(code, errno)};

  ResolvedAddress resolved;
  for (const addrinfo* entry = results; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ai_addr, sizeof v4);
      resolved.endpoints.emplace_back(ip::address_v4(ntohl(v4.sin_addr.s_addr)), port);
    } else if (entry->ai_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ai_addr, sizeof v6);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
      // The scope id is kept because a link-local address (fe80::/10) cannot be bound without its
      // interface.
      resolved.endpoints.emplace_back(ip::address_v6(bytes, v6.sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(results);
  if (resolved.endpoints.empty()) {
    // Only possible when the resolver answers with non-IP families.
    resolved.error = std::string(kLookupError) + "no IP address for the host";
  }
  return resolved;
}

}  // namespace

bool names_unix_socket(std::string_view text) { return text.starts_with(kUnixPrefix); }

UnixSocketPath unix_socket_path(std::string_view text) {
  if (!names_unix_socket(text)) return {{}, std::string(kSyntaxError)};
  const std::string_view path = text.substr(kUnixPrefix.size());
  // sun_path keeps one byte for the terminating NUL.
  constexpr std::size_t longest = sizeof(sockaddr_un::sun_path) - 1;
  // A NUL inside would end the path early once it is used as a C string.
  if (path.empty() || path.find('\0') != std::string_view::npos) return {{}, std::string(kSyntaxError)};
  if (path.size() > longest) return {{}, "socket path longer than " + std::to_string(longest) + " bytes"};
  return {std::string(path), {}};
}

ResolvedAddress resolve_listen_address(std::string_view text) {
  // The last colon is the one before the port: "[::1]:8080" splits into "[::1]" and 8080.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax_error();
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return syntax_error();
  const std::string_view host = text.substr(0, colon);
  if (host.empty()) return syntax_error();

  if (host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return syntax_error();
    const auto address = parse_bracketed_ipv6(host.substr(1, host.size() - 2));
    if (!address) return syntax_error();
    return {{ip::tcp::endpoint(*address, *port)}, {}};
  }

  // Unbracketed colons would make the port ambiguous; NUL would cut the
  // name short on its way to the resolver.
  if (host.find_first_of(std::string_view(":[]\0", 4)) != std::string_view::npos) {
    // For example "::1:80", whose last colon leaves "::1" as the host: IPv6 needs its brackets.
    return syntax_error();
  }
  const std::string host_text(host);
  // Literals are tried first, so they need no lookup and give exactly one endpoint, while a name
  // may give several, kept in the resolver's order.
  if (const auto address = parse_ipv4(host_text)) {
    return {{ip::tcp::endpoint(*address, *port)}, {}};
  }
  return resolve_host_name(host_text, *port);
}

}  // namespace strov
