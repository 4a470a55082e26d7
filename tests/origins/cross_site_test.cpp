#include "origins/cross_site.h"

#include <gtest/gtest.h>

#include "origins/origin.h"

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(OriginTest, ReadsOneNormalFormOrNothing) {
  struct Case {
    std::string_view text;
    std::optional<Origin> origin;
  };
  const Case cases[] = {
      {"http://example.com", Origin{"http", "example.com", {}}},
      {"HTTPS://Example.COM", Origin{"https", "example.com", {}}},
      {"http://example.com:80", Origin{"http", "example.com", {}}},
      {"https://example.com:443", Origin{"https", "example.com", {}}},
      {"http://example.com:443", Origin{"http", "example.com", 443}},
      {"https://example.com:80", Origin{"https", "example.com", 80}},
      {"http://example.com:0080", Origin{"http", "example.com", {}}},
      {"http://127.0.0.1:8200", Origin{"http", "127.0.0.1", 8200}},
      {"http://a_b.example:65535", Origin{"http", "a_b.example", 65535}},
      {"http://example.com.", Origin{"http", "example.com.", {}}},
      {"http://example.com:", Origin{"http", "example.com", {}}},
      {"http://[::1]:8200", Origin{"http", "[::1]", 8200}},
      {"http://[0:0::1]", Origin{"http", "[::1]", {}}},
      {"http://[2001:DB8::A]:443", Origin{"http", "[2001:db8::a]", 443}},
      {"chrome-extension://abcdef", Origin{"chrome-extension", "abcdef", {}}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"example.com", std::nullopt},
      {"http://", std::nullopt},
      {"://example.com", std::nullopt},
      {"1http://example.com", std::nullopt},
      {"http://example.com/", std::nullopt},
      {"http://example.com/path", std::nullopt},
      {"http://example.com?q", std::nullopt},
      {"http://user@example.com", std::nullopt},
      {"http://example.com:65536", std::nullopt},
      {"http://example.com:99999999999999999999", std::nullopt},
      {"http://example.com:8a", std::nullopt},
      {"http://example.com:80:80", std::nullopt},
      {" http://example.com", std::nullopt},
      {"http://exa mple.com", std::nullopt},
      {"http://example.com http://other.example", std::nullopt},
      {"http://b\xc3\xa4r.example", std::nullopt},
      {"http://::1", std::nullopt},
      {"http://[::1", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://[not-an-address]", std::nullopt},
      {"http://[fe80::1%25eth0]", std::nullopt},
      {"http://[127.0.0.1]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_origin(c.text), c.origin) << c.text;
}

TEST(OriginTest, HostFieldIsReadUnderTheGivenScheme) {
  EXPECT_EQ(origin_of_host("http", "Example.com:80"), (Origin{"http", "example.com", {}}));
  EXPECT_EQ(origin_of_host("https", "example.com:80"), (Origin{"https", "example.com", 80}));
  EXPECT_EQ(origin_of_host("https", "[::1]:8443"), (Origin{"https", "[::1]", 8443}));
  EXPECT_EQ(origin_of_host("http", ""), std::nullopt);
  EXPECT_EQ(origin_of_host("http", "http://example.com"), std::nullopt);
}

TEST(OriginTest, ListIsCommaSeparatedAndRefusedWholeForOneBadEntry) {
  OriginsParse two = parse_origin_list(" https://Game.example ,http://localhost:5173");
  ASSERT_TRUE(two.origins);
  EXPECT_EQ(*two.origins, (std::vector<Origin>{{"https", "game.example", {}}, {"http", "localhost", 5173}}));
  OriginsParse none = parse_origin_list("  ");
  ASSERT_TRUE(none.origins);
  EXPECT_TRUE(none.origins->empty());
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"https://a.example,https://b.example/", "https://b.example/"},
      {"https://a.example,,https://b.example", ""},
      {"https://a.example,", ""},
      {"null", "null"},
      {"a.example", "a.example"},
  };
  for (auto [text, entry] : bad) {
    OriginsParse parse = parse_origin_list(text);
    EXPECT_FALSE(parse.origins) << text;
    EXPECT_EQ(parse.bad_entry, entry) << text;
  }
}

struct HeadCase {
  std::string_view what;
  verb method = verb::post;
  std::pair<std::string_view, std::string_view> fields[3] = {};  // unused ones have no name
  std::string_view peer = "127.0.0.1";
  bool refused = false;
};

RequestHead head_of(const HeadCase& c) {
  RequestHead head;
  head.header.method(c.method);
  head.header.target("/api/login");
  for (auto [name, value] : c.fields) {
    if (!name.empty()) head.header.insert(name, value);
  }
  head.peer = boost::asio::ip::make_address(std::string(c.peer));
  return head;
}

const TrustedProxies proxy{{boost::asio::ip::make_address("10.0.0.1"), 32}};

TEST(CrossSiteTest, OwnOriginIsTheHostUnderTheSchemeATrustedProxyForwards) {
  struct Case {
    HeadCase head;
    std::optional<Origin> own;
  };
  const Case cases[] = {
      {{"plain http", verb::post, {{"Host", "Site.example:8200"}}}, Origin{"http", "site.example", 8200}},
      {{"https from a proxy", verb::post, {{"Host", "site.example"}, {"X-Forwarded-Proto", " HTTPS "}}, "10.0.0.1"},
       Origin{"https", "site.example", {}}},
      {{"https:443 from a proxy", verb::post, {{"Host", "site.example:443"}, {"X-Forwarded-Proto", "https"}}, "10.0.0.1"},
       Origin{"https", "site.example", {}}},
      {{"http from a proxy", verb::post, {{"Host", "site.example"}, {"X-Forwarded-Proto", "http"}}, "10.0.0.1"},
       Origin{"http", "site.example", {}}},
      {{"proto from anyone else", verb::post, {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}}},
       Origin{"http", "site.example", {}}},
      {{"two protos", verb::post,
        {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "https"}}, "10.0.0.1"},
       Origin{"http", "site.example", {}}},
      {{"a proto list", verb::post, {{"Host", "site.example"}, {"X-Forwarded-Proto", "https, http"}}, "10.0.0.1"},
       Origin{"http", "site.example", {}}},
      {{"no host", verb::post, {}}, std::nullopt},
      {{"two hosts", verb::post, {{"Host", "site.example"}, {"Host", "site.example"}}}, std::nullopt},
      {{"bad host", verb::post, {{"Host", "site.example/x"}}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(own_origin(head_of(c.head), proxy), c.own) << c.head.what;

  RequestHead socket = head_of({"proxy socket", verb::post, {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}}});
  socket.peer.reset();
  socket.from_proxy_socket = true;
  EXPECT_EQ(own_origin(socket, {}), (Origin{"https", "site.example", {}}));
}

TEST(CrossSiteTest, WritesFromOtherOriginsAndCrossSiteFetchesAreRefused) {
  const AllowedOrigins allowed{{"https", "game.example", {}}};
  const HeadCase cases[] = {
      {"no origin fields", verb::post, {{"Host", "site.example"}}},
      {"own origin", verb::post, {{"Host", "site.example:8200"}, {"Origin", "http://site.example:8200"}}},
      {"own origin, other spelling", verb::put, {{"Host", "SITE.example"}, {"Origin", "HTTP://site.EXAMPLE:80"}}},
      {"own IPv6 origin", verb::post, {{"Host", "[::1]:8200"}, {"Origin", "http://[0::1]:8200"}}},
      {"other host", verb::post, {{"Host", "site.example"}, {"Origin", "http://evil.example"}}, "127.0.0.1", true},
      {"other port", verb::post, {{"Host", "site.example:8200"}, {"Origin", "http://site.example:8201"}}, "127.0.0.1",
       true},
      {"default port against another", verb::post, {{"Host", "site.example:8200"}, {"Origin", "http://site.example"}},
       "127.0.0.1", true},
      {"https page, http request", verb::post, {{"Host", "site.example"}, {"Origin", "https://site.example"}},
       "127.0.0.1", true},
      {"https behind the proxy", verb::post,
       {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://site.example"}}, "10.0.0.1"},
      {"http page, https proxy", verb::post,
       {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "http://site.example"}}, "10.0.0.1",
       true},
      {"https claimed by a non-proxy", verb::post,
       {{"Host", "site.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://site.example"}}, "127.0.0.1",
       true},
      {"allowed origin", verb::put, {{"Host", "site.example"}, {"Origin", "https://GAME.example:443"}}},
      {"allowed origin, other port", verb::put, {{"Host", "site.example"}, {"Origin", "https://game.example:8443"}},
       "127.0.0.1", true},
      {"origin null", verb::post, {{"Host", "site.example"}, {"Origin", "null"}}, "127.0.0.1", true},
      {"empty origin", verb::post, {{"Host", "site.example"}, {"Origin", ""}}, "127.0.0.1", true},
      {"origin with a path", verb::post, {{"Host", "site.example"}, {"Origin", "http://site.example/"}}, "127.0.0.1",
       true},
      {"origin list", verb::post, {{"Host", "site.example"}, {"Origin", "http://site.example http://evil.example"}},
       "127.0.0.1", true},
      {"two own origins", verb::post,
       {{"Host", "site.example"}, {"Origin", "http://site.example"}, {"Origin", " http://site.example "}}},
      {"own and other origin", verb::post,
       {{"Host", "site.example"}, {"Origin", "http://site.example"}, {"Origin", "http://evil.example"}}, "127.0.0.1",
       true},
      {"origin without a host field", verb::post, {{"Origin", "http://site.example"}}, "127.0.0.1", true},
      {"allowed origin without a host field", verb::post, {{"Origin", "https://game.example"}}},
      {"same-origin fetch", verb::post, {{"Host", "site.example"}, {"Sec-Fetch-Site", "same-origin"}}},
      {"same-site fetch", verb::post, {{"Host", "site.example"}, {"Sec-Fetch-Site", "same-site"}}},
      {"user's own navigation", verb::post, {{"Host", "site.example"}, {"Sec-Fetch-Site", "none"}}},
      {"cross-site fetch", verb::post, {{"Host", "site.example"}, {"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1", true},
      {"cross-site in capitals", verb::put, {{"Host", "site.example"}, {"Sec-Fetch-Site", " Cross-Site"}}, "127.0.0.1",
       true},
      {"cross-site from an allowed origin", verb::post,
       {{"Host", "site.example"}, {"Origin", "https://game.example"}, {"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1",
       true},
      {"cross-site from the own origin", verb::post,
       {{"Host", "site.example"}, {"Origin", "http://site.example"}, {"Sec-Fetch-Site", "cross-site"}}, "127.0.0.1",
       true},
      {"same-origin fetch from another origin", verb::post,
       {{"Host", "site.example"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}, "127.0.0.1",
       true},
      {"GET from another site", verb::get,
       {{"Host", "site.example"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"DELETE from another site", verb::delete_,
       {{"Host", "site.example"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const HeadCase& c : cases) EXPECT_EQ(refuses_cross_site(head_of(c), allowed, proxy), c.refused) << c.what;
}

}  // namespace
}  // namespace strov
