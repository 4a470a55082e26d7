/*
 * Checks how a listen setting becomes something to bind: a host and port give endpoints, and a
 * unix: prefix gives a socket path. Both parsers return an error text beside the result, empty on
 * success. Bad syntax in a host and port has one fixed message, while a well-formed name that
 * cannot be found gets another. The tests with host names go through the system's resolver, so
 * they depend on the machine's setup.
 */
#include "http/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace strov {
namespace {

namespace ip = boost::asio::ip;

TEST(ResolveListenAddress, LiteralsGiveExactlyThatEndpoint) {
  struct Case {
    std::string text;
    const char* address;
    unsigned short port;
  };
  const Case cases[] = {
      {"0.0.0.0:8200", "0.0.0.0", 8200},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"192.0.2.7:65535", "192.0.2.7", 65535},
      {"127.0.0.1:00080", "127.0.0.1", 80},
      {"[::1]:80", "::1", 80},
      {"[::]:8200", "::", 8200},
      {"[2001:DB8::1]:443", "2001:db8::1", 443},
      {"[::ffff:127.0.0.1]:9", "::ffff:127.0.0.1", 9},
  };
  for (const Case& c : cases) {
    const ResolvedAddress resolved = resolve_listen_address(c.text);
    EXPECT_EQ(resolved.error, "") << c.text;
    ASSERT_EQ(resolved.endpoints.size(), 1u) << c.text;
    EXPECT_EQ(resolved.endpoints[0].address(), ip::make_address(c.address)) << c.text;
    EXPECT_EQ(resolved.endpoints[0].port(), c.port) << c.text;
  }
}

TEST(ResolveListenAddress, BracketedZoneBecomesTheScopeId) {
  const ResolvedAddress numeric = resolve_listen_address("[fe80::1%3]:80");
  ASSERT_EQ(numeric.error, "");
  ASSERT_EQ(numeric.endpoints.size(), 1u);
  EXPECT_EQ(numeric.endpoints[0].address().to_v6().scope_id(), 3u);

  const ResolvedAddress named = resolve_listen_address("[fe80::1%lo]:80");
  ASSERT_EQ(named.error, "");
  ASSERT_EQ(named.endpoints.size(), 1u);
  // An interface's index differs between machines, so any nonzero one will do; zero would mean the
  // zone was lost.
  EXPECT_NE(named.endpoints[0].address().to_v6().scope_id(), 0u);
}

TEST(ResolveListenAddress, LocalhostResolvesToLoopbackWithThePort) {
  const ResolvedAddress resolved = resolve_listen_address("localhost:9000");
  ASSERT_EQ(resolved.error, "");
  // An empty list would let the loop below pass unchecked. The count is left open, as localhost
  // may have IPv4, IPv6 or both.
  ASSERT_FALSE(resolved.endpoints.empty());
  for (const auto& endpoint : resolved.endpoints) {
    EXPECT_TRUE(endpoint.address().is_loopback()) << endpoint.address().to_string();
    EXPECT_EQ(endpoint.port(), 9000);
  }
}

TEST(ResolveListenAddress, SyntaxErrors) {
  // The port must be plain digits, so the sign and space that strtol would accept are refused, and
  // twenty nines must not wrap round to a valid number. ::1:80 is also a complete IPv6 address,
  // hence the brackets. The explicit length 13 keeps the text past the NUL, where a plain literal
  // would stop at "local".
  const std::string cases[] = {
      "",
      ":8200",                // empty host
      "127.0.0.1",            // no port
      "localhost",            // no port
      "127.0.0.1:",           // empty port
      "127.0.0.1:x",
      "127.0.0.1:65536",
      "127.0.0.1:99999999999999999999",
      "127.0.0.1:+1",
      "127.0.0.1:-1",
      "127.0.0.1: 80",
      "127.0.0.1:http",
      "::1:80",               // IPv6 must be bracketed
      "::1",
      "a:b:80",
      "[::1]",                // no port
      "[::1]:",
      "[::1]80",
      "[::1:80",
      "::1]:80",
      "[]:80",
      "[127.0.0.1]:80",       // brackets hold IPv6 only
      "[localhost]:80",
      "[::1%]:80",            // empty zone
      "[fe80::1%no-such-interface-x]:80",
      "[fe80::1%99999999999]:80",
      std::string("local\0host:80", 13),  // NUL would truncate the name
  };
  for (const std::string& text : cases) {
    const ResolvedAddress resolved = resolve_listen_address(text);
    EXPECT_EQ(resolved.error, "invalid socket address") << '"' << text << '"';
    EXPECT_TRUE(resolved.endpoints.empty()) << '"' << text << '"';
  }
}

TEST(ResolveListenAddress, UnknownHostIsALookupError) {
  const ResolvedAddress resolved = resolve_listen_address("no-such-host.invalid:80");
  EXPECT_TRUE(resolved.endpoints.empty());
  // rfind from position 0 tests for a prefix. What follows is the system's wording, so it only has
  // to be there.
  EXPECT_EQ(resolved.error.rfind("failed to look up address information: ", 0), 0u)
      << resolved.error;
  EXPECT_GT(resolved.error.size(), std::string("failed to look up address information: ").size());
}

TEST(UnixSocketAddress, UnixPrefixNamesASocketPathWithinTheAddressSize) {
  struct Case {
    std::string text;
    std::string path;   // empty: refused
    std::string error;  // the refusal's description
  };
  // Linux gives sun_path 108 bytes, which leaves 107 after the closing NUL.
  const std::string longest(107, 'p');
  const Case cases[] = {
      {"unix:/run/orvex-strov/strov.sock", "/run/orvex-strov/strov.sock", ""},
      {"unix:relative.sock", "relative.sock", ""},
      {"unix:/a:8200", "/a:8200", ""},  // no port is cut off
      {"unix:@name", "@name", ""},      // a file name, never the abstract namespace
      {"unix:" + longest, longest, ""},
      {"unix:", "", "invalid socket address"},  // would be the abstract namespace
      {"unix:" + longest + "p", "", "socket path longer than 107 bytes"},
      {std::string("unix:/a\0b", 9), "", "invalid socket address"},
      {"127.0.0.1:8200", "", "invalid socket address"},
      {"UNIX:/a", "", "invalid socket address"},
  };
  for (const Case& c : cases) {
    const UnixSocketPath parsed = unix_socket_path(c.text);
    EXPECT_EQ(parsed.path, c.path) << c.text;
    EXPECT_EQ(parsed.error, c.error) << c.text;
    // Only the prefix counts here: a bare unix: still names a socket although its path is refused,
    // and UNIX: does not.
    EXPECT_EQ(names_unix_socket(c.text), c.text.starts_with("unix:")) << c.text;
  }
  // As a host:port the form is no address at all, so it never reaches the resolver.
  EXPECT_EQ(resolve_listen_address("unix:/a").error, "invalid socket address");
}

}  // namespace
}  // namespace strov
