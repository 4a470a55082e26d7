/*
 * Checks how a request head is reduced to a method, a path and a text for its peer, and how its
 * cookie resolves to a user. The peer text depends on the socket address, the trusted proxies and
 * the proxy socket flag together. Most tests change one head step by step, so the order of their
 * expectations matters.
 */
#include "exchange/request_context.h"

#include <gtest/gtest.h>

#include "sessions/session_table.h"

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(RequestContextTest, PathIsTheTargetBeforeItsFirstQuestionMark) {
  // The path is cut but not decoded or normalised: %2F, a double slash and ".." come through as
  // sent.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/ping", "/api/ping"},     {"/api/ping?x=1", "/api/ping"}, {"/api/ping?a?b", "/api/ping"},
      {"?only", ""},                  {"/a%2Fb?q", "/a%2Fb"},         {"//api/../ping", "//api/../ping"},
      {"", ""},
  };
  for (auto [target, path] : cases) EXPECT_EQ(cut_path(target), path) << target;
}

TEST(RequestContextTest, ContextCarriesMethodPathAndPeerText) {
  RequestHead head;
  head.header.method(verb::post);
  head.header.target("/api/login?next=/");
  head.peer = boost::asio::ip::make_address("::ffff:10.0.0.7");
  RequestContext context = build_request_context(head, {});
  EXPECT_EQ(context.method, verb::post);
  EXPECT_EQ(context.path, "/api/login");
  EXPECT_EQ(context.peer_ip, "10.0.0.7");  // a mapped peer is its IPv4 address

  head.peer.reset();
  EXPECT_EQ(build_request_context(head, {}).peer_ip, "");
}

TEST(RequestContextTest, PeerKeyFollowsXForwardedForOnlyFromATrustedProxy) {
  RequestHead head;
  head.header.method(verb::post);
  head.header.target("/api/login");
  head.header.insert("x-forwarded-for", "6.6.6.6, 2001:db8:7:7::9");
  head.peer = boost::asio::ip::make_address("127.0.0.1");
  const TrustedProxies proxy{{boost::asio::ip::make_address("127.0.0.1"), 32}};
  EXPECT_EQ(build_request_context(head, proxy).peer_ip, "2001:db8:7:7::/64");
  EXPECT_EQ(build_request_context(head, {}).peer_ip, "127.0.0.1");
  head.peer.reset();
  // With no peer address there is nothing to match against the proxy list, so the header is
  // ignored.
  EXPECT_EQ(build_request_context(head, proxy).peer_ip, "");
  // The proxy's Unix socket: no peer address, and its header is believed
  // whether or not any TCP proxy is trusted.
  head.from_proxy_socket = true;
  EXPECT_EQ(build_request_context(head, {}).peer_ip, "2001:db8:7:7::/64");
  head.header.erase("x-forwarded-for");
  EXPECT_EQ(build_request_context(head, {}).peer_ip, proxy_socket_key);
}

TEST(RequestContextTest, FileModesCurrentUserComesFromTheSessionTableAtTheGivenTime) {
  constexpr std::int64_t opened = 1'800'000'000;
  SessionTable sessions;
  const std::string cookie = start_session(sessions, "alice", opened);
  RequestHead head;
  head.header.method(verb::get);
  head.header.target("/api/me");
  // Keeps only the part before the first semicolon, since a client sends back no cookie
  // attributes.
  head.header.insert("Cookie", cookie.substr(0, cookie.find(';')));
  EXPECT_EQ(current_user(head.header, sessions, opened), "alice");
  // The lifetime's end is exclusive: at exactly this second the session no longer counts.
  EXPECT_EQ(current_user(head.header, sessions, opened + session_lifetime_seconds), std::nullopt);
  end_session(sessions, head.header);
  EXPECT_EQ(current_user(head.header, sessions, opened), std::nullopt);
}

}  // namespace
}  // namespace strov
