// Who a request comes from, for limits that count per client: the peer's
// address, or behind a trusted reverse proxy (a peer named in
// STROV_TRUSTED_PROXIES, or the proxy's Unix socket) the address the proxy
// reports in X-Forwarded-For; and the key under which such a client is
// counted.

#ifndef STROV_HTTP_CLIENT_ADDRESS_H_
#define STROV_HTTP_CLIENT_ADDRESS_H_

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov {

// An address, or every address that shares its first `bits` bits.
struct AddressPrefix {
  boost::asio::ip::address network;
  unsigned bits = 0;
};

// The proxies whose X-Forwarded-For is believed. Empty: none is.
using TrustedProxies = std::vector<AddressPrefix>;

// A comma-separated list of addresses and CIDR prefixes ("10.0.0.1",
// "192.168.0.0/16", "fd00::/8"), white space around entries allowed. The empty
// text is the empty list; none when an entry is malformed, with that entry.
struct TrustedProxiesParse {
  std::optional<TrustedProxies> proxies;
  std::string bad_entry;
};
TrustedProxiesParse parse_trusted_proxies(std::string_view text);

// Whether `address` is one of `proxies`. An IPv4-mapped IPv6 address matches
// as the IPv4 address it carries.
bool is_trusted_proxy(const TrustedProxies& proxies, const boost::asio::ip::address& address);

// What the X-Forwarded-For fields of a trusted proxy's request (every field,
// in the order they arrived) say of the client. The walk goes from the
// right-most entry leftwards past the trusted proxies, each of which wrote
// the address of the hop before it:
//   - the first entry that is not a trusted proxy is the client;
//   - an entry that is not a plain address (a port, a zone, brackets, a name,
//     an empty entry) ends the walk, and the client is the entry to its
//     right, the proxy that wrote it; when it is the right-most entry itself
//     there is no client to name: `client` is none;
//   - when every entry is a trusted proxy, the left-most is the client.
// What a client writes on the left of its own address never counts.
struct ForwardedFor {
  bool any_entry = false;  // false when there is no X-Forwarded-For field at all
  std::optional<boost::asio::ip::address> client;
};
ForwardedFor walk_forwarded_for(const TrustedProxies& proxies, const std::vector<std::string_view>& forwarded_for);

// Keys that are not a client's address (none of which holds a space).
// Every trusted proxy, and every peer on the proxy's Unix socket, together
// hold one share of the connection cap under this key.
inline constexpr std::string_view trusted_proxies_key = "trusted proxies";
// A request from the Unix socket with no X-Forwarded-For field: the proxy's
// own.
inline constexpr std::string_view proxy_socket_key = "proxy socket";
// A request from a trusted proxy whose right-most X-Forwarded-For entry is not
// an address. All such requests share one key: one per text would give a
// sender that writes its own header endless allowances, and the proxy's own
// would let it use up the proxy's.
inline constexpr std::string_view unreadable_forwarded_for_key = "unreadable forwarded-for";

// The key the client of a request is counted under: client_key of `peer`
// when it is not a trusted proxy; behind a trusted proxy (a peer in
// `proxies`, or any peer of the Unix socket: `from_proxy_socket`, `peer`
// none) client_key of the client walk_forwarded_for finds, the proxy's own
// key when there is no field (proxy_socket_key on the Unix socket), or
// unreadable_forwarded_for_key. Empty when the peer is unknown.
std::string request_client_key(const TrustedProxies& proxies, const std::optional<boost::asio::ip::address>& peer,
                               bool from_proxy_socket, const std::vector<std::string_view>& forwarded_for);

// The key a client is counted under: an IPv4 address whole, in the text form
// of ip_address_text, an IPv4-mapped IPv6 address as the IPv4 address it
// carries (the same key as that address); any other IPv6 address
// by its /64 prefix, written as the prefix's address followed by "/64",
// because one subscriber usually holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace strov

#endif  // STROV_HTTP_CLIENT_ADDRESS_H_
