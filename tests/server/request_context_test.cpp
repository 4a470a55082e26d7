/*
 * Checks how a request's head becomes the context its handling works from: the method is carried
 * over, the path is cut out of the target, and the peer's address is turned into text.
 */
#include "server/request_context.h"

#include <gtest/gtest.h>

#include "server/routes.h"

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(RequestContextTest, PathIsTheTargetBeforeItsFirstQuestionMark) {
  // The cut is purely textual. A second question mark belongs to what is dropped, %2F is not
  // decoded, and double slashes and ".." stay as they came, so whoever compares paths sees exactly
  // what the client sent.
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
  // An IPv4 address mapped into IPv6 keeps its mapped form in the text; it is not shortened to
  // 10.0.0.7.
  head.peer = boost::asio::ip::make_address("::ffff:10.0.0.7");
  RequestContext context = build_request_context(head);
  EXPECT_EQ(context.method, verb::post);
  EXPECT_EQ(context.path, "/api/login");
  EXPECT_EQ(context.peer_ip, "::ffff:10.0.0.7");

  // The peer is optional: without one the context is still built, and its address text is empty.
  head.peer.reset();
  EXPECT_EQ(build_request_context(head).peer_ip, "");
}

TEST(RoutesTest, OnlyTheExactMethodAndPathMatch) {
  EXPECT_EQ(find_route(verb::get, "/api/ping"), Route::ping);
  const std::pair<verb, std::string_view> misses[] = {
      {verb::head, "/api/ping"},   {verb::post, "/api/ping"}, {verb::get, "/api/ping/"},
      {verb::get, "/API/PING"},    {verb::get, "/api/pin"},   {verb::get, "/api/pingx"},
      {verb::unknown, "/api/ping"}, {verb::get, "/api/world"},
  };
  for (auto [method, path] : misses) {
    EXPECT_EQ(find_route(method, path), Route::not_found) << boost::beast::http::to_string(method) << " " << path;
  }
}

}  // namespace
}  // namespace strov
