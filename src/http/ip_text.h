// Text form of a peer's IP address, used as its rate-limit key.

#ifndef STROV_HTTP_IP_TEXT_H_
#define STROV_HTTP_IP_TEXT_H_

#include <string>

#include <boost/asio/ip/address.hpp>

namespace strov {

// The usual text form of an IP address without port or zone: dotted decimal
// for IPv4, RFC 5952 for IPv6 (lower case, leading zeros dropped, the longest
// run of two or more zero groups - the first on a tie - as "::"), and
// IPv4-mapped IPv6 addresses as "::ffff:" followed by dotted decimal. No other
// address (not even the deprecated IPv4-compatible ::a.b.c.d) is written with
// a dotted tail. The same address always yields the same bytes, whatever its
// scope id.
std::string ip_address_text(const boost::asio::ip::address& address);

}  // namespace strov

#endif  // STROV_HTTP_IP_TEXT_H_
