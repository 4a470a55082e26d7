/*
 * Checks how a request is given its client key from the peer's address and the forwarded-for
 * fields. The early tests take the steps one at a time: addresses become keys, a text list becomes
 * trusted prefixes, addresses are matched against them, and the fields are walked from the right.
 * The last test joins the steps, where the kind of peer decides first whether the fields are
 * believed at all. The tests are mostly tables of inputs and expected results, open no sockets and
 * share no state, so their order does not matter.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

using boost::asio::ip::make_address;

// For lists a test expects to be good. A bad one is reported with the entry at fault and becomes
// an empty list, so the calling test carries on with nobody trusted.
TrustedProxies proxies_of(std::string_view text) {
  TrustedProxiesParse parse = parse_trusted_proxies(text);
  EXPECT_TRUE(parse.proxies) << text << ": " << parse.bad_entry;
  return parse.proxies.value_or(TrustedProxies{});
}

TEST(ClientAddressTest, KeysCountIpv6ByItsSlash64AndIpv4Whole) {
  // cb00:7107 spells the same IPv4 address in hex: cb is 203, 00 is 0, 71 is 113 and 07 is 7, so
  // both mapped forms share one key. For IPv6 the first four groups, 64 bits, are kept, so hosts
  // within one such network count as one client.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"::ffff:203.0.113.7", "203.0.113.7"},  // a dual-stack listener's view of an IPv4 peer
      {"::ffff:cb00:7107", "203.0.113.7"},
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
  // One bad entry refuses the whole list instead of leaving a shorter one. Prefix lengths stop at
  // 32 bits for IPv4 and 128 for IPv6, a slash needs a number after it, host names are not looked
  // up, and a trailing comma counts as a missing entry.
  for (std::string_view bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.1/", "10.0.0.1/x", "localhost", "10.0.0.1,",
                               "fe80::1%eth0", "10.0.0.0/-1"}) {
    TrustedProxiesParse parse = parse_trusted_proxies(bad);
    EXPECT_FALSE(parse.proxies) << bad;
  }
  // The entry is named without the space after the comma.
  EXPECT_EQ(parse_trusted_proxies("127.0.0.1, nginx").bad_entry, "nginx");
}

TEST(ClientAddressTest, PrefixesMatchByTheirLeadingBitsAndMappedAddressesAsIpv4) {
  // The /33 ends inside a group: fd00:ab fills 32 bits and the 33rd is the top bit of the third
  // group, 0 in 7fff and 1 in 8000, so only the first address matches. An entry without a slash
  // matches that one address.
  const TrustedProxies proxies = proxies_of("10.1.0.0/16, 192.168.1.9, fd00:ab::/33");
  const std::pair<std::string_view, bool> cases[] = {
      {"10.1.255.3", true},  {"10.2.0.1", false},      {"192.168.1.9", true},     {"192.168.1.10", false},
      {"::ffff:10.1.0.1", true}, {"fd00:ab:7fff::1", true}, {"fd00:ab:8000::1", false}, {"::a01:1", false},
  };
  for (auto [address, trusted] : cases) EXPECT_EQ(is_trusted_proxy(proxies, make_address(address)), trusted) << address;
  EXPECT_FALSE(is_trusted_proxy({}, make_address("127.0.0.1")));
}

// The walk from the right: past trusted proxies to the first other address;
// an unreadable entry ends it at the proxy to its right.
TEST(ClientAddressTest, ForwardedForWalkFindsTheRightMostEntryThatIsNotATrustedProxy) {
  const TrustedProxies proxies = proxies_of("127.0.0.1, 10.0.0.0/8");
  struct Case {
    // One string for each header field; together they read as one list, whose last entry is the
    // nearest hop.
    std::vector<std::string_view> fields;
    std::optional<std::string_view> client;  // none: the right-most entry is unreadable
  };
  const Case cases[] = {
      {{"203.0.113.7"}, "203.0.113.7"},
      {{" 203.0.113.7 "}, "203.0.113.7"},
      {{"2001:db8::5"}, "2001:db8::5"},
      {{"::ffff:203.0.113.7"}, "::ffff:203.0.113.7"},
      // A client can write anything on the left; only the proxies' own hops count.
      {{"6.6.6.6, 203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {{"6.6.6.6", "203.0.113.7 ,10.0.0.2"}, "203.0.113.7"},  // fields in arrival order
      {{"203.0.113.7", "10.0.0.2", "127.0.0.1"}, "203.0.113.7"},
      {{"garbage, 10.7.7.7"}, "10.7.7.7"},
      {{"203.0.113.7, unknown, 10.7.7.7"}, "10.7.7.7"},
      {{"10.0.0.3, 10.0.0.2"}, "10.0.0.3"},  // every entry a proxy: the farthest
      {{"::ffff:10.0.0.3"}, "::ffff:10.0.0.3"},  // a mapped proxy is a proxy
      // An unreadable entry: the proxy to its right wrote it, and is the client.
      {{"203.0.113.7, garbage, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.7, 10.0.0.9:4000, 10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.7", "", "10.0.0.2"}, "10.0.0.2"},
      {{"203.0.113.7,,10.0.0.2"}, "10.0.0.2"},
      // Unreadable right-most entries: nobody vouches for a client.
      {{"203.0.113.7, unknown"}, std::nullopt},
      {{"203.0.113.7:4000"}, std::nullopt},
      {{"[2001:db8::5]"}, std::nullopt},
      {{"fe80::1%eth0"}, std::nullopt},
      {{"localhost"}, std::nullopt},
      {{""}, std::nullopt},
      {{"203.0.113.7,"}, std::nullopt},
      {{"203.0.113.7", " "}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ForwardedFor found = walk_forwarded_for(proxies, c.fields);
    const std::string shown = c.fields.empty() ? "" : std::string(c.fields.back());
    // True even for blank or unreadable fields: it tells a header that came but names no client
    // from no header at all, and the two lead to different keys.
    EXPECT_TRUE(found.any_entry) << shown;
    ASSERT_EQ(found.client.has_value(), c.client.has_value()) << shown;
    if (c.client) {
      // The walk returns the address as written, so a mapped one stays mapped here; it becomes
      // IPv4 only when the key is made.
      EXPECT_EQ(*found.client, make_address(*c.client)) << shown;
    }
  }
  EXPECT_FALSE(walk_forwarded_for(proxies, {}).any_entry);
  // With no proxies trusted, the right-most readable entry is the client.
  EXPECT_EQ(walk_forwarded_for({}, {"6.6.6.6, 203.0.113.7"}).client, make_address("203.0.113.7"));
}

TEST(ClientAddressTest, RequestKeysBelieveOnlyTrustedProxiesAndNeverFallBackToTheProxy) {
  const TrustedProxies proxies = proxies_of("127.0.0.1");
  const std::optional<boost::asio::ip::address> proxy = make_address("127.0.0.1");
  const std::optional<boost::asio::ip::address> stranger = make_address("198.51.100.1");
  struct Case {
    std::string_view what;
    // None for a Unix socket and for a TCP peer whose address is unknown; the flag below tells the
    // two apart.
    std::optional<boost::asio::ip::address> peer;
    bool from_proxy_socket;
    std::vector<std::string_view> fields;
    std::string_view key;
  };
  // A trusted peer's own address is the key only when it sent no header. If the right-most entry
  // is unreadable, the request gets a separate key, so it is not charged to the proxy. An unknown
  // TCP peer has no address either, but unlike the Unix socket its fields are not believed.
  const Case cases[] = {
      {"untrusted peer, its header ignored", stranger, false, {"203.0.113.7"}, "198.51.100.1"},
      {"untrusted IPv6 peer", make_address("2001:db8:1:2::9"), false, {}, "2001:db8:1:2::/64"},
      {"trusted peer", proxy, false, {"203.0.113.7"}, "203.0.113.7"},
      {"trusted peer, IPv6 client", proxy, false, {"2001:db8:7:7::9"}, "2001:db8:7:7::/64"},
      {"trusted peer, no header: its own", proxy, false, {}, "127.0.0.1"},
      {"trusted peer, garbage on the left", proxy, false, {"garbage, 10.7.7.7"}, "10.7.7.7"},
      {"trusted peer, garbage on the right", proxy, false, {"10.7.7.7, garbage"}, unreadable_forwarded_for_key},
      {"Unix socket", std::nullopt, true, {"203.0.113.7"}, "203.0.113.7"},
      {"Unix socket, client writes on the left", std::nullopt, true, {"6.6.6.6, 203.0.113.8"}, "203.0.113.8"},
      {"Unix socket, no header", std::nullopt, true, {}, proxy_socket_key},
      {"Unix socket, unreadable", std::nullopt, true, {"nginx"}, unreadable_forwarded_for_key},
      {"unknown TCP peer", std::nullopt, false, {"203.0.113.7"}, ""},
      // One client whether the address comes mapped or plain.
      {"mapped untrusted peer", make_address("::ffff:198.51.100.1"), false, {}, "198.51.100.1"},
      {"mapped trusted peer, no header: its own", make_address("::ffff:127.0.0.1"), false, {}, "127.0.0.1"},
      {"trusted peer, mapped client", proxy, false, {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"Unix socket, mapped client", std::nullopt, true, {"::ffff:203.0.113.7"}, "203.0.113.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_client_key(proxies, c.peer, c.from_proxy_socket, c.fields), c.key) << c.what;
  }
  // Believed on the Unix socket even with no TCP proxy trusted.
  EXPECT_EQ(request_client_key({}, std::nullopt, true, {"203.0.113.7"}), "203.0.113.7");
  // Over TCP the same header is ignored: with an empty list even a loopback peer is a stranger and
  // is keyed by its own address.
  EXPECT_EQ(request_client_key({}, proxy, false, {"203.0.113.7"}), "127.0.0.1");
}

}  // namespace
}  // namespace strov
