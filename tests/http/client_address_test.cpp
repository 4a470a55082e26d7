#include "http/client_address.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

using boost::asio::ip::make_address;

TrustedProxies proxies_of(std::string_view text) {
  TrustedProxiesParse parse = parse_trusted_proxies(text);
  EXPECT_TRUE(parse.proxies) << text << ": " << parse.bad_entry;
  return parse.proxies.value_or(TrustedProxies{});
}

TEST(ClientAddressTest, KeysCountIpv6ByItsSlash64AndIpv4Whole) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "::ffff:203.0.113.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
  };
  for (auto [address, key] : cases) EXPECT_EQ(client_key(make_address(address)), key) << address;
}

TEST(ClientAddressTest, TrustedProxyListsParseOrNameTheBadEntry) {
  EXPECT_TRUE(parse_trusted_proxies("").proxies->empty());
  EXPECT_TRUE(parse_trusted_proxies("  ").proxies->empty());
  EXPECT_EQ(proxies_of("127.0.0.1, 10.0.0.0/8,fd00::/8 ,::1").size(), 4u);
  for (std::string_view bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.1/", "10.0.0.1/x", "localhost", "10.0.0.1,",
                               "fe80::1%eth0", "10.0.0.0/-1"}) {
    TrustedProxiesParse parse = parse_trusted_proxies(bad);
    EXPECT_FALSE(parse.proxies) << bad;
  }
  EXPECT_EQ(parse_trusted_proxies("127.0.0.1, nginx").bad_entry, "nginx");
}

TEST(ClientAddressTest, PrefixesMatchByTheirLeadingBitsAndMappedAddressesAsIpv4) {
  const TrustedProxies proxies = proxies_of("10.1.0.0/16, 192.168.1.9, fd00:ab::/33");
  const std::pair<std::string_view, bool> cases[] = {
      {"10.1.255.3", true},  {"10.2.0.1", false},      {"192.168.1.9", true},     {"192.168.1.10", false},
      {"::ffff:10.1.0.1", true}, {"fd00:ab:7fff::1", true}, {"fd00:ab:8000::1", false}, {"::a01:1", false},
  };
  for (auto [address, trusted] : cases) EXPECT_EQ(is_trusted_proxy(proxies, make_address(address)), trusted) << address;
  EXPECT_FALSE(is_trusted_proxy({}, make_address("127.0.0.1")));
}

TEST(ClientAddressTest, ForwardedClientIsTheRightMostUntrustedHopOfATrustedPeer) {
  const TrustedProxies proxies = proxies_of("127.0.0.1, 10.0.0.0/8");
  const auto proxy = make_address("127.0.0.1");
  struct Case {
    std::string_view peer;
    std::vector<std::string_view> header;
    std::string_view client;
  };
  const Case cases[] = {
      {"127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"::ffff:127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      // A client can write anything on the left; only the proxies' own hops count.
      {"127.0.0.1", {"6.6.6.6, 203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"127.0.0.1", {"6.6.6.6", "203.0.113.7 ,10.0.0.2"}, "203.0.113.7"},
      {"127.0.0.1", {"2001:db8::5"}, "2001:db8::5"},
      {"127.0.0.1", {"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},  // every hop a proxy: the farthest
      {"127.0.0.1", {}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7, unknown"}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7:4000"}, "127.0.0.1"},
      {"127.0.0.1", {""}, "127.0.0.1"},
      {"127.0.0.1", {"203.0.113.7,"}, "127.0.0.1"},
      {"198.51.100.1", {"203.0.113.7"}, "198.51.100.1"},  // not a proxy: its header is the client's own
  };
  for (const Case& c : cases) {
    EXPECT_EQ(forwarded_client(proxies, make_address(c.peer), c.header), make_address(c.client)) << c.peer;
  }
  EXPECT_EQ(forwarded_client({}, proxy, {"203.0.113.7"}), proxy);
}

}  // namespace
}  // namespace strov
