// Who a request comes from, for limits that count per client: the peer's
// address, or behind a trusted reverse proxy the address the proxy reports in
// X-Forwarded-For; and the key under which such a client is counted.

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

// The client behind `peer`: the peer itself unless it is a trusted proxy; then
// the right-most address in the X-Forwarded-For values (every field, in the
// order they arrived) that is not a trusted proxy, or the left-most when all
// are. A missing header, or one with an entry that is not a plain address,
// leaves the peer.
boost::asio::ip::address forwarded_client(const TrustedProxies& proxies, const boost::asio::ip::address& peer,
                                          const std::vector<std::string_view>& forwarded_for);

// The key a client is counted under: an IPv4 address (IPv4-mapped ones
// included) whole, in the text form of ip_address_text; any other IPv6 address
// by its /64 prefix, written as the prefix's address followed by "/64",
// because one subscriber usually holds a whole /64.
std::string client_key(const boost::asio::ip::address& address);

}  // namespace strov

#endif  // STROV_HTTP_CLIENT_ADDRESS_H_
