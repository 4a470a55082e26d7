/*
 * Checks the lookup from a method and a path to a route, from both sides: a table of pairs that
 * must match and a table of near misses that must give Route::not_found. The lookup has no
 * separate answer for a known path with the wrong method. A new route needs its row among the
 * hits, and its neighbours in spelling and method among the misses.
 */
#include "server/routes.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <utility>

namespace strov {
namespace {

using boost::beast::http::verb;

TEST(RoutesTest, OnlyTheExactMethodAndPathMatch) {
  // Each path listed with a route of its own also appears with OPTIONS, which gives
  // Route::preflight whatever the path's real method is. /api/world is the one path here with two
  // routes of its own, told apart by GET and PUT.
  const std::tuple<verb, std::string_view, Route> hits[] = {
      {verb::get, "/api/ping", Route::ping},        {verb::get, "/api/me", Route::me},
      {verb::post, "/api/signup", Route::signup},   {verb::post, "/api/login", Route::login},
      {verb::post, "/api/logout", Route::logout},  {verb::get, "/api/world", Route::get_world},
      {verb::put, "/api/world", Route::put_world},
      {verb::post, "/api/password", Route::change_password}, {verb::post, "/api/logout-all", Route::logout_all},
      {verb::post, "/api/account/delete", Route::delete_account},
      {verb::options, "/api/password", Route::preflight}, {verb::options, "/api/logout-all", Route::preflight},
      {verb::options, "/api/account/delete", Route::preflight},
      {verb::options, "/api/ping", Route::preflight}, {verb::options, "/api/me", Route::preflight},
      {verb::options, "/api/signup", Route::preflight}, {verb::options, "/api/login", Route::preflight},
      {verb::options, "/api/logout", Route::preflight}, {verb::options, "/api/world", Route::preflight},
  };
  for (auto [method, path, route] : hits) EXPECT_EQ(find_route(method, path), route) << path;
  // The misses vary one thing at a time: the method, the letter case, a trailing slash, a
  // character too few or too many. HEAD is not taken for GET. OPTIONS is matched by path too, so
  // an unknown path, "/" or "*" gets no preflight.
  const std::pair<verb, std::string_view> misses[] = {
      {verb::head, "/api/ping"},   {verb::post, "/api/ping"},   {verb::get, "/api/ping/"},
      {verb::get, "/API/PING"},    {verb::get, "/api/pin"},     {verb::get, "/api/pingx"},
      {verb::unknown, "/api/ping"}, {verb::get, "/api/login"},  {verb::get, "/api/signup"},
      {verb::get, "/api/logout"},  {verb::post, "/api/me"},     {verb::head, "/api/me"},
      {verb::put, "/api/login"},   {verb::post, "/api/login/"}, {verb::post, "/api/Login"},
      {verb::post, "/api/world"},  {verb::delete_, "/api/world"}, {verb::head, "/api/world"},
      {verb::patch, "/api/world"}, {verb::put, "/api/world/"},  {verb::get, "/api/worlds"},
      {verb::put, "/api/World"},
      {verb::get, "/api/password"}, {verb::put, "/api/password"}, {verb::get, "/api/logout-all"},
      {verb::delete_, "/api/account/delete"}, {verb::post, "/api/account"}, {verb::post, "/api/account/delete/"},
      {verb::post, "/api/account/Delete"}, {verb::post, "/api/logout_all"},
      {verb::options, "*"},        {verb::options, "/"},        {verb::options, "/api/world/"},
      {verb::options, "/api/nothing"},
  };
  for (auto [method, path] : misses) {
    EXPECT_EQ(find_route(method, path), Route::not_found) << boost::beast::http::to_string(method) << " " << path;
  }
}

}  // namespace
}  // namespace strov
