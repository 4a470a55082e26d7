/*
 * Turns a peer address and the forwarded fields of a request into the text its client is counted
 * under. A parsed list of prefixes decides first whether the peer's own address counts, and then
 * how far the walk through the forwarded entries goes. Listed networks and tested addresses are
 * both reduced to their unmapped form before their bytes are compared, so the two sides must keep
 * using the same reduction. Nothing is kept between calls, and malformed text is reported through
 * empty optionals.
 */
#include "http/client_address.h"

#include <charconv>

#include "http/ip_text.h"
#include "text/ascii_text.h"

namespace strov {
namespace {

namespace ip = boost::asio::ip;

// A mapped IPv4 address compares as the IPv4 address it carries.
ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::optional<ip::address> parse_plain_address(std::string_view text) {
  boost::system::error_code error;
  ip::address address = ip::make_address(std::string(text), error);
  // A zone ("fe80::1%eth0") names an interface of the sender, not a client.
  if (error || text.find('%') != std::string_view::npos) return std::nullopt;
  return address;
}

std::optional<AddressPrefix> parse_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  std::optional<ip::address> network = parse_plain_address(text.substr(0, slash));
  if (!network) return std::nullopt;
  network = unmapped(*network);
  const unsigned width = network->is_v4() ? 32 : 128;
  if (slash == std::string_view::npos) return AddressPrefix{*network, width};
  std::string_view digits = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // The end check refuses trailing text such as "8x". A length of 0 is accepted and matches every
  // address of that family.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || bits > width) {
    return std::nullopt;
  }
  return AddressPrefix{*network, bits};
}

template <std::size_t N>
bool same_leading_bits(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool in_prefix(const AddressPrefix& prefix, const ip::address& address) {
  // Must precede the conversions below, since to_v4 and to_v6 throw on an address of the other
  // family.
  if (prefix.network.is_v4() != address.is_v4()) return false;
  if (address.is_v4()) return same_leading_bits(prefix.network.to_v4().to_bytes(), address.to_v4().to_bytes(), prefix.bits);
  return same_leading_bits(prefix.network.to_v6().to_bytes(), address.to_v6().to_bytes(), prefix.bits);
}

}  // namespace

TrustedProxiesParse parse_trusted_proxies(std::string_view text) {
  TrustedProxiesParse parse;
  parse.proxies.emplace();
  if (trim_ows(text).empty()) return parse;
  for (std::string_view entry : split_at(text, ',')) {
    entry = trim_ows(entry);
    std::optional<AddressPrefix> prefix = parse_prefix(entry);
    if (!prefix) {
      // Entries already parsed are dropped too, so a caller never gets part of a list.
      parse.proxies.reset();
      parse.bad_entry = std::string(entry);
      return parse;
    }
    parse.proxies->push_back(*prefix);
  }
  return parse;
}

bool is_trusted_proxy(const TrustedProxies& proxies, const ip::address& address) {
  const ip::address plain = unmapped(address);
  for (const AddressPrefix& prefix : proxies) {
    if (in_prefix(prefix, plain)) return true;
  }
  return false;
}

ForwardedFor walk_forwarded_for(const TrustedProxies& proxies, const std::vector<std::string_view>& forwarded_for) {
  ForwardedFor found;
  found.any_entry = !forwarded_for.empty();
  // Right to left: the last field first, each from its last entry.
  for (auto field = forwarded_for.rbegin(); field != forwarded_for.rend(); ++field) {
    std::string_view rest = *field;
    for (;;) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry = trim_ows(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      const std::optional<ip::address> hop = parse_plain_address(entry);
      if (!hop) return found;  // the client is the proxy to its right, if any
      found.client = *hop;
      if (!is_trusted_proxy(proxies, *hop)) return found;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return found;  // every entry a proxy: the left-most
}

std::string request_client_key(const TrustedProxies& proxies, const std::optional<ip::address>& peer,
                               bool from_proxy_socket, const std::vector<std::string_view>& forwarded_for) {
  // Past this block, peer holds a value whenever from_proxy_socket is false, which the dereference
  // further down relies on.
  if (!from_proxy_socket) {
    if (!peer) return std::string();
    if (!is_trusted_proxy(proxies, *peer)) return client_key(*peer);
  }
  const ForwardedFor forwarded = walk_forwarded_for(proxies, forwarded_for);
  if (!forwarded.any_entry) return from_proxy_socket ? std::string(proxy_socket_key) : client_key(*peer);
  if (!forwarded.client) return std::string(unreadable_forwarded_for_key);
  return client_key(*forwarded.client);
}

std::string client_key(const ip::address& address) {
  // A dual-stack listener sees an IPv4 peer as mapped, while a proxy may
  // write the same client plainly: both are one client.
  const ip::address plain = unmapped(address);
  if (plain.is_v4()) return ip_address_text(plain);
  ip::address_v6::bytes_type bytes = plain.to_v6().to_bytes();
  // Clears the lower 64 bits, so 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2::9 get one key. The bytes
  // carry no scope id, so the interface of a link-local peer does not affect its key.
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip_address_text(ip::make_address_v6(bytes)) + "/64";
}

}  // namespace strov
