/*
 * Drives accounts and sessions through the server until soak.stopping is set, and records matches
 * and mismatches in soak.ledger. The signup and login clients get a cookie through sign_up or
 * log_in, use it over a connection they keep between requests, and end the session in sign_out.
 * Their account names are built from the client's index, which keeps the accounts of different
 * clients apart. The rate-limit client instead sends a burst of separate connections and judges
 * the replies together, which is valid only if they all fall in one clock minute.
 */
#include "bench/soak_load/account_clients.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/soak_load/api_calls.h"
#include "bench/soak_load/checks.h"

namespace soak {

namespace {

constexpr std::string_view not_signed_in = "{\"error\":\"not signed in\"}";
constexpr std::string_view wrong_credentials = "{\"error\":\"wrong name or password\"}";

// The password follows from the name alone, so a later login can rebuild it without a stored copy:
// "limit" gives "soak-pass-limit".
std::string password_for(std::string_view user) { return "soak-pass-" + std::string(user); }

// me, logout and me again on `client`: the session's user, then none.
asio::awaitable<void> sign_out(SoakContext& soak, Client& client, const std::string& user, const std::string& cookie) {
  const std::string with_cookie = cookie_line(cookie);
  auto me = co_await call(soak, client, make_request("GET", "/api/me", with_cookie, ""));
  expect_reply(soak, Kind::me, "me of " + user, me, 200, user_body(user));
  auto logout = co_await call(soak, client, make_request("POST", "/api/logout", with_cookie, ""));
  // expect_reply returns true only when the exchange gave a reply, so logout can be dereferenced
  // here.
  if (expect_reply(soak, Kind::logout, "logout of " + user, logout, 200, "{\"ok\":true}")) {
    if (std::string wrong = check_cleared_cookie(*logout); !wrong.empty()) fail(soak.ledger, "logout of " + user, wrong);
  }
  // The old cookie is sent again on purpose: a 401 now shows that the server ended the session
  // itself, not just that it told the client to drop the cookie.
  auto me_after = co_await call(soak, client, make_request("GET", "/api/me", with_cookie, ""));
  expect_reply(soak, Kind::me, "me after logout of " + user, me_after, 401, not_signed_in);
}

// This password can match no account made here, since those from password_for start with
// "soak-pass-".
std::string wrong_login_request(std::string_view user) {
  return make_request("POST", "/api/login", "Connection: close\r\nContent-Type: application/json\r\n",
                      credentials_body(user, "not-the-password"));
}

// Whole minutes since the system clock's epoch; comparing two values tells whether a minute
// boundary passed between them.
long clock_minute() {
  return std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int second_of_minute() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since).count() % 60);
}

}  // namespace

asio::awaitable<void> signup_client(SoakContext& soak, std::uint32_t index) {
  Client client{client_address(index), std::nullopt};
  // The round is part of the name, and a failed signup moves it on too, so the next try uses a new
  // name.
  for (long round = 0; !soak.stopping; ++round) {
    const std::string user = numbered(numbered("s", index) + "n", round);
    const std::string pass = password_for(user);
    auto cookie = co_await sign_up(soak, user, pass);
    if (!cookie) {
      fail(soak.ledger, "signup", cookie.failure);
      co_await sleep_for(1s);
      continue;
    }
    const std::string with_cookie = cookie_line(*cookie);
    auto first_get = co_await call(soak, client, make_request("GET", "/api/world", with_cookie, ""));
    expect_world(soak, "first GET of " + user, first_get, std::nullopt);
    const std::string document = world_document(soak.documents, 0, user + "-1");
    auto put = co_await call(soak, client, make_request("PUT", "/api/world", with_cookie, document));
    // The read-back is skipped after a bad PUT, because what the server then holds is unknown.
    if (expect_reply(soak, Kind::world_put, "PUT of " + user, put, 200, saved_body(document.size()))) {
      auto get = co_await call(soak, client, make_request("GET", "/api/world", with_cookie, ""));
      expect_world(soak, "GET of " + user, get, document);
    }
    co_await sign_out(soak, client, user, *cookie);
    // True for rounds 4, 9, 14 and so on. The credentials are the ones just used, so a name must
    // stay taken after logout, even for someone who knows its password.
    if (round % 5 == 4) {
      const std::string again = make_request("POST", "/api/signup", "Connection: close\r\n", credentials_body(user, pass));
      auto taken = co_await call_once(soak, sign_in_address(soak), again);
      expect_reply(soak, Kind::signup_taken, "second signup of " + user, taken, 409,
                   "{\"error\":\"that name is taken\"}");
    }
    co_await sleep_for(300ms);
  }
}

asio::awaitable<void> login_client(SoakContext& soak, std::uint32_t index) {
  Client client{client_address(index), std::nullopt};
  std::vector<std::string> users;
  // Unlike in signup_client, a failed signup is retried with the same name, as i advances only on
  // success. The loop ends with four accounts or with stopping set, so the modulo below does not
  // meet an empty list.
  for (int i = 0; i < 4 && !soak.stopping;) {
    std::string user = numbered(numbered("l", index) + "u", i);
    auto cookie = co_await sign_up(soak, user, password_for(user));
    if (!cookie) {
      fail(soak.ledger, "signup", cookie.failure);
      co_await sleep_for(1s);
      continue;
    }
    co_await sign_out(soak, client, user, *cookie);
    users.push_back(std::move(user));
    ++i;
  }
  for (std::size_t round = 0; !soak.stopping; ++round) {
    const std::string& user = users[round % users.size()];
    // With four accounts, rounds 3, 7 and 11 all fall on users[3], so that account gets the wrong
    // passwords and the other three the right ones.
    if (round % 4 == 3) {
      auto refused = co_await call_once(soak, sign_in_address(soak), wrong_login_request(user));
      expect_reply(soak, Kind::login_refused, "wrong-password login of " + user, refused, 401, wrong_credentials);
    } else {
      auto cookie = co_await log_in(soak, user, password_for(user));
      if (cookie) {
        co_await sign_out(soak, client, user, *cookie);
      } else {
        fail(soak.ledger, "login", cookie.failure);
      }
    }
    co_await sleep_for(150ms);
  }
}

asio::awaitable<void> rate_limit_client(SoakContext& soak) {
  constexpr int attempts = 22;
  constexpr int allowed = 20;
  const std::string user = "limit";
  while (!soak.stopping) {
    auto cookie = co_await sign_up(soak, user, password_for(user));
    if (cookie) break;
    fail(soak.ledger, "signup", cookie.failure);
    co_await sleep_for(1s);
  }
  auto executor = co_await asio::this_coro::executor;
  while (!soak.stopping) {
    // Well inside one clock minute, so that all 22 are counted in the same one.
    while (!soak.stopping && (second_of_minute() < 5 || second_of_minute() > 30)) co_await sleep_for(1s);
    if (soak.stopping) break;
    // Taken before the first attempt and compared after the last reply. If the minute has changed,
    // the round is neither judged nor counted, since the attempts may be split over two minutes'
    // limits.
    const long minute = clock_minute();
    const std::uint32_t source = limit_round_address(soak);
    auto replies = std::make_shared<std::vector<Outcome<Reply>>>(attempts);
    auto remaining = std::make_shared<int>(attempts);
    // Does not expire in practice: the last attempt to finish cancels it, and that cancellation is
    // the wake-up. as_tuple returns the resulting error as a value instead of throwing it.
    auto all_back = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
    // The attempts hold this string by reference, so the loop body must not be left before the
    // last of them has finished; the wait below ensures that.
    const std::string request = wrong_login_request(user);
    for (int i = 0; i < attempts; ++i) {
      asio::co_spawn(
          executor,
          [&soak, source, &request, replies, i]() -> asio::awaitable<void> {
            (*replies)[i] = co_await call_once(soak, source, request);
          },
          [remaining, all_back](std::exception_ptr) {
            // Runs however the attempt ended, even by an exception, so the count still reaches
            // zero.
            if (--*remaining == 0) all_back->cancel();
          });
    }
    // cancel wakes only a wait that has already begun, so waiting after the last attempt has
    // finished would hang.
    if (*remaining > 0) co_await all_back->async_wait(asio::as_tuple(asio::use_awaitable));
    if (clock_minute() == minute) {
      int refused = 0, limited = 0;
      for (const auto& reply : *replies) {
        if (reply && check_reply(*reply, 401, wrong_credentials).empty()) {
          ++refused;
        } else if (reply && check_reply(*reply, 429, "{\"error\":\"slow down a little\"}").empty()) {
          ++limited;
        } else {
          fail(soak.ledger, "rate-limit round", reply ? check_reply(*reply, 401, wrong_credentials) : reply.failure);
        }
      }
      // The split is judged only if all 22 replies were one of the two expected kinds; others were
      // reported above. For example, 21 x 401 with 1 x 429 fails here, while 20 x 401, 1 x 429 and
      // a lost connection does not.
      if (refused + limited == attempts && (refused != allowed || limited != attempts - allowed)) {
        fail(soak.ledger, "rate-limit round", std::to_string(attempts) + " attempts in one minute got " +
                                                  std::to_string(refused) + " x 401 and " + std::to_string(limited) +
                                                  " x 429");
      }
      for (int i = 0; i < refused; ++i) count(soak.ledger, Kind::login_refused);
      for (int i = 0; i < limited; ++i) count(soak.ledger, Kind::rate_limited);
    }
    // The next round in the next minute.
    while (!soak.stopping && clock_minute() == minute) co_await sleep_for(1s);
  }
}

}  // namespace soak
