#include "http/ip_text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>

namespace strov {
namespace {

namespace ip = boost::asio::ip;

TEST(IpAddressText, KnownAddresses) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a lone zero group stays
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:0:2:0:0:0:0", "1:0:0:2::"},
      {"2001:DB8:ABCD::EF", "2001:db8:abcd::ef"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:0:0", "::ffff:0.0.0.0"},
      {"::102:304", "::102:304"},             // IPv4-compatible: no dotted tail
      {"::1.2.3.4", "::102:304"},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201"},
      {"::ffff:1:2:3", "::ffff:1:2:3"},        // not a mapped address
      {"::ffff:0:1", "::ffff:0.0.0.1"},
      {"0:0:0:0:1:ffff:0:1", "::1:ffff:0:1"},   // 0xffff in the wrong place
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip_address_text(ip::make_address(c.input)), c.expected) << c.input;
  }
}

TEST(IpAddressText, OmitsTheZone) {
  ip::address_v6 link_local = ip::make_address_v6("fe80::1");
  link_local.scope_id(2);
  const ip::address address(link_local);
  ASSERT_NE(address.to_string().find('%'), std::string::npos);  // asio would add it
  EXPECT_EQ(ip_address_text(address), "fe80::1");
}

// Outside the IPv4-compatible range, where the C library writes a dotted
// tail, its formatter follows the same compression rules, so it serves as an
// oracle for many zero-heavy addresses.
TEST(IpAddressText, AgreesWithInetNtopOnZeroHeavyAddresses) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int round = 0; round < 20000; ++round) {
    ip::address_v6::bytes_type bytes{};
    for (std::size_t group = 0; group < 8; ++group) {
      const int choice = pick(random);
      unsigned value = 0;
      if (choice == 7) value = 1;
      if (choice == 8) value = 0xffff;
      if (choice == 9) value = static_cast<unsigned>(random() & 0xffff);
      bytes[2 * group] = static_cast<unsigned char>(value >> 8);
      bytes[2 * group + 1] = static_cast<unsigned char>(value & 0xff);
    }
    const bool first_six_zero = std::all_of(bytes.begin(), bytes.begin() + 12,
                                            [](unsigned char b) { return b == 0; });
    if (first_six_zero) continue;  // IPv4-compatible: covered by the table

    char expected[INET6_ADDRSTRLEN];
    ASSERT_NE(::inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
    ASSERT_EQ(ip_address_text(ip::address(ip::address_v6(bytes))), expected);
  }
}

}  // namespace
}  // namespace strov
