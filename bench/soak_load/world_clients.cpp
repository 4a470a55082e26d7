/*
 * Drives one user through a random mix of saves, loads, refused saves and renewed sign-ins, and
 * checks each reply against a local copy of the world. WorldUser carries that copy and the current
 * cookie between the steps. Each step returns false when a reply was not the expected one, and
 * world_client then calls resync before the next step, so that the copy matches the server again.
 */
#include "bench/soak_load/world_clients.h"

#include <optional>
#include <random>
#include <string>

#include "bench/soak_load/api_calls.h"
#include "bench/soak_load/checks.h"

namespace soak {

namespace {

// Both kinds of refused PUT, the cut document and the one past the size limit, must be answered
// with exactly this body.
constexpr std::string_view not_valid_json = "{\"error\":\"not valid JSON\"}";

// Mostly small worlds, some large: weights for 1 KiB, 16 KiB, 128 KiB,
// 1 MiB, 4 MiB; about 340 KiB on average.
std::size_t pick_size(std::mt19937& random) {
  // The weights add up to 100, and the index drawn is used as an index into the world sizes, so
  // the two lists must keep the same order.
  static constexpr int weights[] = {30, 30, 25, 10, 5};
  std::discrete_distribution<std::size_t> sizes(std::begin(weights), std::end(weights));
  return sizes(random);
}

struct WorldUser {
  std::string name;
  std::string pass;
  std::string cookie;
  std::optional<std::string> saved;  // the last document answered 200; none yet: GET is 404
  long saves = 0;
};

// Refused documents use up a number too, so no two documents of a user share a tag, and a refused
// one that was stored by mistake would show in the next GET.
std::string next_tag(WorldUser& user) { return user.name + "-" + std::to_string(++user.saves); }

// After a failed exchange the outcome of a save is unknown: take what the
// server now holds as the saved world, so one failure is reported once.
asio::awaitable<void> resync(SoakContext& soak, Client& client, WorldUser& user) {
  // A failed call or any other status leaves the saved copy as it was.
  auto reply = co_await call(soak, client, make_request("GET", "/api/world", cookie_line(user.cookie), ""));
  if (reply && reply->status == 200) user.saved = reply->body;
  if (reply && reply->status == 404) user.saved.reset();
}

asio::awaitable<bool> put(SoakContext& soak, Client& client, WorldUser& user, std::mt19937& random) {
  std::string document = world_document(soak.documents, pick_size(random), next_tag(user));
  auto reply = co_await call(soak, client, make_request("PUT", "/api/world", cookie_line(user.cookie), document));
  if (!expect_reply(soak, Kind::world_put, "PUT of " + user.name, reply, 200, saved_body(document.size())))
    co_return false;
  // Replaced only after the 200: until then the old document is still the one to expect.
  user.saved = std::move(document);
  co_return true;
}

asio::awaitable<bool> get(SoakContext& soak, Client& client, WorldUser& user) {
  auto reply = co_await call(soak, client, make_request("GET", "/api/world", cookie_line(user.cookie), ""));
  co_return expect_world(soak, "GET of " + user.name, reply, user.saved);
}

// A refused PUT, then the world as it was.
asio::awaitable<bool> refused_put(SoakContext& soak, Client& client, WorldUser& user, std::string document,
                                  bool closes) {
  auto reply = co_await call(soak, client, make_request("PUT", "/api/world", cookie_line(user.cookie), document));
  if (!expect_reply(soak, Kind::put_refused, "refused PUT of " + user.name, reply, 400, not_valid_json))
    co_return false;
  // Asked only of the PUT past the limit; a cut document may leave the connection open.
  if (closes && !reply->closes) {
    fail(soak.ledger, "PUT past 4 MiB of " + user.name, "reply does not close the connection");
    co_return false;
  }
  co_return co_await get(soak, client, user);
}

// Checks three things in order: the logout succeeds, the old cookie is then refused with 401, and
// the world is still there under the new cookie. The old cookie line is kept in a local because
// both of the first two requests need it.
asio::awaitable<bool> sign_in_again(SoakContext& soak, Client& client, WorldUser& user) {
  const std::string old_cookie = cookie_line(user.cookie);
  auto logout = co_await call(soak, client, make_request("POST", "/api/logout", old_cookie, ""));
  if (!expect_reply(soak, Kind::logout, "logout of " + user.name, logout, 200, "{\"ok\":true}")) co_return false;
  auto me = co_await call(soak, client, make_request("GET", "/api/me", old_cookie, ""));
  if (!expect_reply(soak, Kind::me, "me after logout of " + user.name, me, 401, "{\"error\":\"not signed in\"}"))
    co_return false;
  for (;;) {
    auto cookie = co_await log_in(soak, user.name, user.pass);
    if (cookie) {
      user.cookie = *cookie;
      break;
    }
    fail(soak.ledger, "login", cookie.failure);
    // Tested after a failed login, so a server that refuses logins cannot keep the client from
    // stopping.
    if (soak.stopping) co_return false;
    co_await sleep_for(1s);
  }
  co_return co_await get(soak, client, user);
}

}  // namespace

asio::awaitable<void> world_client(SoakContext& soak, std::uint32_t index) {
  std::mt19937 random(index);
  Client client{client_address(index), std::nullopt};
  WorldUser user{numbered("w", index), numbered("soak-pass-w", index), {}, std::nullopt, 0};
  // If the stop flag is set before a signup succeeds, the cookie stays empty, and the main loop
  // below does not run either.
  while (!soak.stopping) {
    auto cookie = co_await sign_up(soak, user.name, user.pass);
    if (cookie) {
      user.cookie = *cookie;
      break;
    }
    fail(soak.ledger, "signup", cookie.failure);
    co_await sleep_for(1s);
  }
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> think_ms(20, 150);
  while (!soak.stopping) {
    // A roll is 0 to 99 and the bounds are cumulative: 95 and 96 fall under 97 but not under 95,
    // which makes the 2% of PUTs past the limit.
    const int roll = percent(random);
    bool right = true;
    if (roll < 40) {
      right = co_await put(soak, client, user, random);
    } else if (roll < 90) {
      right = co_await get(soak, client, user);
    } else if (roll < 95) {
      right = co_await refused_put(
          soak, client, user, cut_short(world_document(soak.documents, pick_size(random), next_tag(user))), false);
    } else if (roll < 97) {
      right = co_await refused_put(
          soak, client, user, world_document(soak.documents, world_sizes.size() - 1, next_tag(user), 1), true);
    } else {
      right = co_await sign_in_again(soak, client, user);
    }
    if (!right) co_await resync(soak, client, user);
    co_await sleep_for(std::chrono::milliseconds(think_ms(random)));
  }
}

}  // namespace soak
