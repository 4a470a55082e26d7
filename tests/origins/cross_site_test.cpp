/*
 * Checks how origins are read and compared, and how a request from another site is judged by them.
 * Origin text, a Host field and a configured list are first reduced to one normal form, so that
 * differently spelt origins can match in the request tests. Those tests build a RequestHead from
 * header fields and a peer address and hand it, with an AllowedOrigins list and the trusted
 * proxies, to own_origin, refuses_cross_site and judge_cross_site. The tables hold the rules row
 * by row. They share one fixed proxy, so a row's peer decides whether its X-Forwarded-Proto
 * counts.
 */
#include "origins/cross_site.h"

#include <gtest/gtest.h>

#include "origins/origin.h"

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(OriginTest, ReadsOneNormalFormOrNothing) {
  struct Case {
    std::string_view text;
    // An unset port, written {}, stands for the scheme's default; nullopt means that the text is
    // no origin at all.
    std::optional<Origin> origin;
  };
  // The default port belongs to the scheme: 0080 reads as 80 and is dropped under http, while 80
  // stays under https. Ports run up to 65535; 65536 and a number of twenty digits are refused, not
  // wrapped round. Nothing may follow the port, so even a lone slash refuses the text. An IPv6
  // address needs its brackets and may carry no zone, and an IPv4 address may not stand in them.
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

// A Host field carries no scheme, so the caller supplies it, and that settles which port is
// dropped: example.com:80 loses its port under http and keeps it under https.
TEST(OriginTest, HostFieldIsReadUnderTheGivenScheme) {
  EXPECT_EQ(origin_of_host("http", "Example.com:80"), (Origin{"http", "example.com", {}}));
  EXPECT_EQ(origin_of_host("https", "example.com:80"), (Origin{"https", "example.com", 80}));
  EXPECT_EQ(origin_of_host("https", "[::1]:8443"), (Origin{"https", "[::1]", 8443}));
  EXPECT_EQ(origin_of_host("http", ""), std::nullopt);
  EXPECT_EQ(origin_of_host("http", "http://example.com"), std::nullopt);
}

// One bad entry leaves origins unset for the whole list, so the good entries beside it are not
// taken up on their own; bad_entry then holds the one to report.
TEST(OriginTest, ListIsCommaSeparatedAndRefusedWholeForOneBadEntry) {
  OriginsParse two = parse_origin_list(" https://Game.example ,http://localhost:5173");
  ASSERT_TRUE(two.origins);
  EXPECT_EQ(two.origins->listed, (std::vector<Origin>{{"https", "game.example", {}}, {"http", "localhost", 5173}}));
  EXPECT_FALSE(two.origins->any_for_tokens);
  // Blanks alone are an empty list and no error, unlike a missing entry next to a comma, which
  // refuses the list below.
  OriginsParse none = parse_origin_list("  ");
  ASSERT_TRUE(none.origins);
  EXPECT_TRUE(none.origins->empty());
  // Each text is paired with the entry that bad_entry must hold. The star counts only as a whole
  // entry: neither ** nor a wildcard inside a host is read as one.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"https://a.example,https://b.example/", "https://b.example/"},
      {"https://a.example,,https://b.example", ""},
      {"https://a.example,", ""},
      {"null", "null"},
      {"a.example", "a.example"},
      {"https://a.example,**", "**"},
      {"https://*.example", "https://*.example"},
  };
  for (auto [text, entry] : bad) {
    OriginsParse parse = parse_origin_list(text);
    EXPECT_FALSE(parse.origins) << text;
    EXPECT_EQ(parse.bad_entry, entry) << text;
  }
}

// A request in short form for head_of, with defaults that keep the common row brief. Rows are
// filled by position, so one that expects a refusal must write out its peer first, even when that
// is the default.
struct HeadCase {
  std::string_view what;
  verb method = verb::post;
  std::pair<std::string_view, std::string_view> fields[3] = {};  // unused ones have no name
  // This is not the trusted proxy, so a row that names no peer has its X-Forwarded-Proto ignored.
  std::string_view peer = "127.0.0.1";
  // Read only by the refuses_cross_site table; the own_origin rows leave it at its default.
  bool refused = false;
};

RequestHead head_of(const HeadCase& c) {
  RequestHead head;
  head.header.method(c.method);
  head.header.target("/api/login");
  for (auto [name, value] : c.fields) {
    // insert adds a field beside one of the same name, where set would replace it; the rows with
    // two Host, Origin or X-Forwarded-Proto fields depend on that.
    if (!name.empty()) head.header.insert(name, value);
  }
  head.peer = boost::asio::ip::make_address(std::string(c.peer));
  return head;
}

// The prefix of 32 bits covers this one IPv4 address and none of its neighbours.
const TrustedProxies proxy{{boost::asio::ip::make_address("10.0.0.1"), 32}};

// The scheme becomes https only when a trusted proxy sends exactly one X-Forwarded-Proto holding
// that single value; two fields or a comma list fall back to http, even when both fields say
// https. Host must be present once and well formed, or there is no own origin.
TEST(CrossSiteTest, OwnOriginIsTheHostUnderTheSchemeATrustedProxyForwards) {
  struct Case {
    HeadCase head;
    std::optional<Origin> own;
  };
  // The scheme is settled before the port is compared with its default: site.example:443 loses the
  // port here because the proxy forwarded https, and would keep it under http.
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

// Two signs are judged, and either is enough to refuse a POST or PUT: a Sec-Fetch-Site of
// cross-site, or an Origin field that is neither the own origin nor a listed one. The first holds
// even when the Origin is the own or a listed one. A request with neither field passes.
TEST(CrossSiteTest, WritesFromOtherOriginsAndCrossSiteFetchesAreRefused) {
  // Listed without a port, so https on 443 matches this entry and 8443 does not.
  const AllowedOrigins allowed{.listed = {{"https", "game.example", {}}}};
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

// The star sets a flag and adds no entry to listed, so a listed origin can still be told from one
// that the star alone admits.
TEST(OriginTest, StarAdmitsEveryOriginForTokensBesideTheListedOnes) {
  OriginsParse star = parse_origin_list(" * ");
  ASSERT_TRUE(star.origins);
  EXPECT_TRUE(star.origins->any_for_tokens);
  EXPECT_TRUE(star.origins->listed.empty());
  // empty() has to count the flag as well, or a list of the star alone would look like no list.
  EXPECT_FALSE(star.origins->empty());
  OriginsParse both = parse_origin_list("https://game.example,*");
  ASSERT_TRUE(both.origins);
  EXPECT_TRUE(both.origins->any_for_tokens);
  EXPECT_EQ(both.origins->listed, (std::vector<Origin>{{"https", "game.example", {}}}));
  EXPECT_TRUE(both.origins->lists({"https", "game.example", {}}));
  EXPECT_FALSE(both.origins->lists({"https", "other.example", {}}));  // "*" lists nothing
}

// The whole rule of cross_site.h: the cookie rule first, then token calls
// from the pages the list admits for them.
TEST(CrossSiteTest, TokenCallsPassFromAdmittedSitesAndCookieRequestsNever) {
  // Taken for a well-formed token, unlike the x in the malformed row below, which counts as no
  // token.
  const std::string token(64, 'e');
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer " + token};
  // The cookie's name decides, not its value: an empty orvex_session beside a bearer token is
  // still refused, while theme=dark leaves the bearer call standing.
  const std::pair<std::string, std::string> cookie{"Cookie", "orvex_session=" + token};
  const std::pair<std::string, std::string> host{"Host", "api.example"};
  const std::pair<std::string, std::string> cross{"Sec-Fetch-Site", "cross-site"};
  auto from = [](std::string origin) { return std::pair<std::string, std::string>{"Origin", std::move(origin)}; };
  const AllowedOrigins listed{.listed = {{"https", "game.example", {}}}};
  // Keeps the listed entry, so a row whose two verdicts differ shows the effect of the star alone.
  const AllowedOrigins star{.listed = {{"https", "game.example", {}}}, .any_for_tokens = true};
  struct Case {
    std::string_view what;
    // A vector, since a row carries up to five fields, more than HeadCase holds; the strings own
    // their text because some of it is joined at run time.
    std::vector<std::pair<std::string, std::string>> fields;
    CrossSite with_list;  // STROV_ALLOWED_ORIGINS=https://game.example
    CrossSite with_star;  // the same and "*"
    // Stands last so that only the PUT and GET rows need to name it.
    verb method = verb::post;
  };
  using enum CrossSite;
  const Case cases[] = {
      {"no browser fields, cookie", {host, cookie}, passes, passes},
      {"own origin, cookie", {host, from("http://api.example"), cookie}, passes, passes},
      {"listed same-site page, cookie", {host, from("https://game.example"), cookie}, passes, passes},
      {"listed other site, bearer", {host, from("https://game.example"), cross, bearer}, bearer_call, bearer_call},
      {"listed other site, no token", {host, from("https://game.example"), cross}, tokenless_call, tokenless_call},
      {"listed other site, cookie", {host, from("https://game.example"), cross, cookie}, refused, refused},
      {"listed other site, cookie and bearer", {host, from("https://game.example"), cross, cookie, bearer}, refused,
       refused},
      {"listed other site, empty session cookie and bearer",
       {host, from("https://game.example"), cross, {"Cookie", "orvex_session="}, bearer}, refused, refused},
      {"listed other site, other cookies and bearer",
       {host, from("https://game.example"), cross, {"Cookie", "theme=dark"}, bearer}, bearer_call, bearer_call},
      {"listed other site, malformed bearer", {host, from("https://game.example"), cross, {"Authorization", "Bearer x"}},
       tokenless_call, tokenless_call},
      {"unlisted site, bearer", {host, from("https://portal.example"), cross, bearer}, refused, bearer_call},
      {"unlisted site, no token", {host, from("https://portal.example"), cross}, refused, tokenless_call},
      {"unlisted site, cookie", {host, from("https://portal.example"), cross, cookie}, refused, refused},
      {"unlisted site without Sec-Fetch-Site, bearer", {host, from("https://portal.example"), bearer}, refused,
       bearer_call},
      {"unlisted site, cookie and bearer", {host, from("https://portal.example"), cookie, bearer}, refused, refused},
      {"sandboxed page, bearer", {host, from("null"), cross, bearer}, refused, bearer_call},
      {"sandboxed page, cookie", {host, from("null"), cross, cookie}, refused, refused},
      {"malformed origin, bearer", {host, from("https://portal.example/"), cross, bearer}, refused, refused},
      {"cross-site without an origin, bearer", {host, cross, bearer}, refused, refused},
      {"listed and unlisted origins, bearer", {host, from("https://game.example"), from("https://x.example"), bearer},
       refused, bearer_call},
      {"own origin called cross-site, bearer", {host, from("http://api.example"), cross, bearer}, bearer_call,
       bearer_call},
      {"PUT from an unlisted site, bearer", {host, from("https://portal.example"), cross, bearer}, refused, bearer_call,
       verb::put},
      {"GET from an unlisted site, cookie", {host, from("https://portal.example"), cross, cookie}, passes, passes,
       verb::get},
  };
  for (const Case& c : cases) {
    RequestHead head;
    head.header.method(c.method);
    head.header.target("/api/world");
    for (const auto& [name, value] : c.fields) head.header.insert(name, value);
    head.peer = boost::asio::ip::make_address("127.0.0.1");
    // One head is judged under both settings, so the two verdicts of a row can differ only through
    // the list.
    EXPECT_EQ(judge_cross_site(head, listed, proxy), c.with_list) << c.what;
    EXPECT_EQ(judge_cross_site(head, star, proxy), c.with_star) << c.what << " (with *)";
    // "*" never changes the cookie rule.
    EXPECT_EQ(refuses_cross_site(head, listed, proxy), refuses_cross_site(head, star, proxy)) << c.what;
  }
}

}  // namespace
}  // namespace strov
