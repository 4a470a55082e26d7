#include "exchange/request_context.h"

#include <gtest/gtest.h>

#include "server/routes.h"
#include "sessions/session_table.h"

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(RequestContextTest, PathIsTheTargetBeforeItsFirstQuestionMark) {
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
  EXPECT_EQ(context.peer_ip, "::ffff:10.0.0.7");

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
  head.header.insert("Cookie", cookie.substr(0, cookie.find(';')));
  EXPECT_EQ(current_user(head.header, sessions, opened), "alice");
  EXPECT_EQ(current_user(head.header, sessions, opened + session_lifetime_seconds), std::nullopt);
  end_session(sessions, head.header);
  EXPECT_EQ(current_user(head.header, sessions, opened), std::nullopt);
}

TEST(RoutesTest, OnlyTheExactMethodAndPathMatch) {
  const std::tuple<verb, std::string_view, Route> hits[] = {
      {verb::get, "/api/ping", Route::ping},        {verb::get, "/api/me", Route::me},
      {verb::post, "/api/signup", Route::signup},   {verb::post, "/api/login", Route::login},
      {verb::post, "/api/logout", Route::logout},  {verb::get, "/api/world", Route::get_world},
      {verb::put, "/api/world", Route::put_world},
      {verb::options, "/api/ping", Route::preflight}, {verb::options, "/api/me", Route::preflight},
      {verb::options, "/api/signup", Route::preflight}, {verb::options, "/api/login", Route::preflight},
      {verb::options, "/api/logout", Route::preflight}, {verb::options, "/api/world", Route::preflight},
  };
  for (auto [method, path, route] : hits) EXPECT_EQ(find_route(method, path), route) << path;
  const std::pair<verb, std::string_view> misses[] = {
      {verb::head, "/api/ping"},   {verb::post, "/api/ping"},   {verb::get, "/api/ping/"},
      {verb::get, "/API/PING"},    {verb::get, "/api/pin"},     {verb::get, "/api/pingx"},
      {verb::unknown, "/api/ping"}, {verb::get, "/api/login"},  {verb::get, "/api/signup"},
      {verb::get, "/api/logout"},  {verb::post, "/api/me"},     {verb::head, "/api/me"},
      {verb::put, "/api/login"},   {verb::post, "/api/login/"}, {verb::post, "/api/Login"},
      {verb::post, "/api/world"},  {verb::delete_, "/api/world"}, {verb::head, "/api/world"},
      {verb::patch, "/api/world"}, {verb::put, "/api/world/"},  {verb::get, "/api/worlds"},
      {verb::put, "/api/World"},
      {verb::options, "*"},        {verb::options, "/"},        {verb::options, "/api/world/"},
      {verb::options, "/api/nothing"},
  };
  for (auto [method, path] : misses) {
    EXPECT_EQ(find_route(method, path), Route::not_found) << boost::beast::http::to_string(method) << " " << path;
  }
}

}  // namespace
}  // namespace strov
