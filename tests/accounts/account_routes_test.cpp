/*
 * Drives the account routes' decisions as plain function calls, with no socket or database. One
 * half feeds parsed request bodies to the signup and login checks, which answer with either a
 * refusal or the credentials the password hash takes next. The other half starts after the hash: a
 * reply opens a session in an in-memory table, and the lookup and the logout find it again from
 * request headers. The user maps, the session table and a fixed clock sit in the fixture, which
 * GoogleTest builds anew for each test.
 */
#include "accounts/account_routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "accounts/phc_record.h"
#include "accounts/stand_in_record.h"
#include "sessions/session_cookie.h"

namespace strov {
namespace {

namespace json = boost::json;

class AccountRoutesTest : public testing::Test {
 protected:
  struct Refusal {
    std::string_view body;
    std::uint16_t status;
    std::string_view error;
  };

  // Each body is refused with its status and message before any hash.
  template <typename Check>
  void expect_refusals(const std::vector<Refusal>& refusals, Check check) {
    for (const Refusal& r : refusals) {
      auto checked = check(json::parse(r.body));
      const JsonReply* reply = std::get_if<JsonReply>(&checked);
      // This ASSERT guards the dereferences below. On failure it leaves this helper only: the
      // remaining bodies and the session check are skipped, and the calling test carries on with
      // its next line.
      ASSERT_NE(reply, nullptr) << r.body;
      EXPECT_EQ(reply->status, r.status) << r.body;
      EXPECT_EQ(error_of(*reply), r.error) << r.body;
      EXPECT_FALSE(reply->extra_header) << r.body;
    }
    EXPECT_TRUE(sessions_.empty());
  }

  std::variant<JsonReply, Credentials> signup(std::string_view body) {
    return check_signup(json::parse(body), users_, unsaved_);
  }

  static std::string error_of(const JsonReply& reply) { return std::get<std::string>(reply.body.at("error")); }

  // The session an opening reply names, checked for its form on the way.
  std::string session_user_of(const JsonReply& reply) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.extra_header);
    if (!reply.extra_header) return "";
    EXPECT_EQ(reply.extra_header->name, "Set-Cookie");
    boost::beast::http::fields cookie;
    // The whole Set-Cookie value goes back as a request's Cookie header, so the lookup has to pass
    // over whatever follows the first semicolon. The logout test cuts the value there instead.
    cookie.insert("Cookie", reply.extra_header->value);
    std::optional<std::string> user = current_user(cookie, sessions_, now_);
    // When the lookup finds no user the comparison is made with "?", which is no valid user name,
    // so a reply that names someone still fails here.
    EXPECT_EQ(reply.body, (JsonObject{{"user", user.value_or("?")}}));
    return user.value_or("");
  }

  // Made by the Argon2 command-line tool from "correct horse" (cheap costs).
  static constexpr std::string_view alice_record =
      "$argon2i$v=19$m=32,t=1,p=1$c2FsdHNhbHRzYWx0$AgePTmS1bi+tN96Oi+/gxvUnn++gqHNq9BbDjGB1K2I";
  UserStore users_{{"alice", std::string(alice_record)}};
  // carol is here and not in users_, which separates the two checks: signup must find her name
  // taken, while login, which is given only users_, must see no account.
  UserStore unsaved_{{"carol", "$argon2id$unsaved"}};
  SessionTable sessions_;
  // Sessions are opened and looked up at this same instant, so expiry plays no part in these
  // tests.
  std::int64_t now_ = 1'800'000'000;
};

// The name loses its outer spaces and its capital, " Bob " to "bob". The password must arrive
// untouched, since a change to its case or its space would give a hash the user's own password
// doesn't match.
TEST_F(AccountRoutesTest, SignupPassesTheCanonicalNameAndPasswordToTheHash) {
  auto checked = signup(R"({"user":" Bob ","pass":"Pw 12"})");
  ASSERT_TRUE(std::holds_alternative<Credentials>(checked));
  EXPECT_EQ(std::get<Credentials>(checked).name, "bob");
  EXPECT_EQ(std::get<Credentials>(checked).password, "Pw 12");
}

// The rows also fix the order of the checks. Name "a" with password "x" has both fields bad and
// gets the name message, so the name's form comes first, then the password's. Whether the name is
// free comes last: alice with "abc" is a 400 and not a 409.
TEST_F(AccountRoutesTest, SignupRefusals) {
  expect_refusals(
      {
          {R"({"user":"ALICE","pass":"other1"})", 409, "that name is taken"},
          {R"({"user":"\talice","pass":"other1"})", 409, "that name is taken"},
          {R"({"user":"carol","pass":"other1"})", 409, "that name is taken"},  // still being saved
          {R"({"user":"alice","pass":"abc"})", 400, bad_password_message},      // validation before the name check
          {R"({"user":"a","pass":"x"})", 400, bad_name_message},
          {"null", 400, bad_name_message},
          {R"({"user":"bobby"})", 400, bad_password_message},
      },
      [this](const json::value& body) { return check_signup(body, users_, unsaved_); });
  EXPECT_FALSE(name_is_free(users_, unsaved_, "carol"));
  EXPECT_TRUE(name_is_free(users_, unsaved_, "dave"));
}

TEST_F(AccountRoutesTest, LoginCarriesACopyOfTheStoredRecordToTheHash) {
  auto checked = check_login(json::parse(R"({"user":"ALICE","pass":"pw12"})"), users_);
  ASSERT_TRUE(std::holds_alternative<LoginAttempt>(checked));
  const LoginAttempt& attempt = std::get<LoginAttempt>(checked);
  EXPECT_EQ(attempt.credentials.name, "alice");
  EXPECT_EQ(attempt.credentials.password, "pw12");
  EXPECT_EQ(attempt.record, alice_record);
  EXPECT_FALSE(attempt.stand_in);
}

// These refusals depend on the form alone: "pw1" is one character short of the minimum of four,
// and "a!" has a character no name may have. An unknown name isn't refused here, so this early
// answer doesn't tell whether an account exists.
TEST_F(AccountRoutesTest, LoginRefusesOnlyBadFormsBeforeTheHash) {
  expect_refusals(
      {
          {R"({"user":"alice","pass":"pw1"})", 400, bad_password_message},
          {R"({"user":"a!","pass":"pw12"})", 400, bad_name_message},
          {"null", 400, bad_name_message},
      },
      [this](const json::value& body) { return check_login(body, users_); });
  EXPECT_EQ(wrong_password_reply().status, 401);
  EXPECT_EQ(error_of(wrong_password_reply()), "wrong name or password");
}

// A name without an account, one whose signup is not on disk yet, and an
// account whose record cannot be checked all go to the hash, against the
// stand-in record of the server's own settings.
TEST_F(AccountRoutesTest, LoginsWithoutACheckableAccountAreHashedAgainstTheStandIn) {
  // The record is well formed, but its pass count is 4294967295, the largest 32-bit value, and a
  // hash at that cost would practically never finish. The login must set it aside before hashing.
  users_.emplace("broken", "$argon2id$v=19$m=19456,t=4294967295,p=1$c2FsdHNhbHQ$aGFzaGhhc2g");
  for (std::string_view name : {"nobody", "carol", "broken"}) {
    auto checked = check_login(json::parse(R"({"user":")" + std::string(name) + R"(","pass":"pw12"})"), users_);
    ASSERT_TRUE(std::holds_alternative<LoginAttempt>(checked)) << name;
    const LoginAttempt& attempt = std::get<LoginAttempt>(checked);
    EXPECT_TRUE(attempt.stand_in) << name;
    EXPECT_EQ(attempt.record, stand_in_record()) << name;
    EXPECT_EQ(attempt.credentials.name, name);
    EXPECT_FALSE(login_password_matches(attempt)) << name;
  }
  EXPECT_FALSE(std::get<LoginAttempt>(check_login(json::parse(R"({"user":"alice","pass":"pw12"})"), users_)).stand_in);

  // The stand-in costs what a record the server makes costs.
  const std::optional<PhcRecord> stand_in = parse_phc_record(stand_in_record());
  ASSERT_TRUE(stand_in);
  EXPECT_EQ(stand_in->variant, Argon2_id);
  EXPECT_EQ(stand_in->version, password_argon2_version);
  EXPECT_EQ(stand_in->memory_kib, password_memory_kib);
  EXPECT_EQ(stand_in->passes, password_passes);
  EXPECT_EQ(stand_in->lanes, password_lanes);
  EXPECT_EQ(stand_in->salt.size(), password_salt_bytes);
  EXPECT_EQ(stand_in->hash.size(), password_tag_bytes);
  EXPECT_TRUE(is_usable_record(stand_in_record()));
  // Salt and tag have fixed sizes, so records made with the same settings are equally long
  // whatever the password. This compares the written form, which the parsed fields above don't
  // show.
  EXPECT_EQ(stand_in_record().size(), make_password_record("pw12").size());
}

// Whatever the hash finds, a stand-in attempt never logs in: with a record
// its password does match, only the real account's attempt succeeds.
TEST_F(AccountRoutesTest, OnlyARealAccountsMatchingPasswordLogsIn) {
  const std::string record(alice_record);
  const Credentials right{"alice", "correct horse"};
  const Credentials wrong{"alice", "wrong pass"};
  EXPECT_TRUE(login_password_matches({right, record, false}));
  EXPECT_FALSE(login_password_matches({wrong, record, false}));
  EXPECT_FALSE(login_password_matches({right, record, true}));
  EXPECT_FALSE(login_password_matches({wrong, record, true}));
}

TEST_F(AccountRoutesTest, OpenedSessionsAddUpAndFailuresOpenNone) {
  EXPECT_EQ(session_user_of(session_opened_reply(sessions_, "alice", now_, SessionDelivery::cookie)), "alice");
  EXPECT_EQ(session_user_of(session_opened_reply(sessions_, "alice", now_, SessionDelivery::cookie)), "alice");
  EXPECT_EQ(sessions_.size(), 2u);

  for (const JsonReply& reply : {name_taken_reply(), wrong_password_reply(), storage_hiccup_reply()}) {
    EXPECT_FALSE(reply.extra_header);
  }
  EXPECT_EQ(name_taken_reply().status, 409);
  EXPECT_EQ(storage_hiccup_reply().status, 500);
  EXPECT_EQ(error_of(storage_hiccup_reply()), "storage hiccup, try again");
}

TEST_F(AccountRoutesTest, LogoutEndsOnlyTheNamedSessionAndAlwaysClears) {
  session_opened_reply(sessions_, "alice", now_, SessionDelivery::cookie);
  const std::string cookie = session_opened_reply(sessions_, "alice", now_, SessionDelivery::cookie).extra_header->value;
  boost::beast::http::fields headers;
  // A browser sends back only the name=value pair, so the attributes after the first semicolon are
  // cut off.
  headers.insert("Cookie", cookie.substr(0, cookie.find(';')));

  // The second round sends a cookie whose session is already gone. It must get the same answer as
  // the first and remove nothing more, so a logout can be repeated.
  for (int round = 0; round < 2; ++round) {
    JsonReply reply = logout_reply(sessions_, headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, (JsonObject{{"ok", true}}));
    ASSERT_TRUE(reply.extra_header);
    EXPECT_EQ(reply.extra_header->name, "Set-Cookie");
    EXPECT_EQ(reply.extra_header->value, clearing_session_cookie);
    EXPECT_EQ(sessions_.size(), 1u);  // the signup's session is untouched
  }
  // Without a Cookie header there is no session to find, and the clearing cookie is sent all the
  // same.
  EXPECT_EQ(logout_reply(sessions_, {}).extra_header->value, clearing_session_cookie);
}

TEST_F(AccountRoutesTest, ATokenSessionComesInTheBodyWithoutACookieAndEndsByItsBearer) {
  const JsonReply opened = session_opened_reply(sessions_, "alice", now_, SessionDelivery::body);
  EXPECT_EQ(opened.status, 200);
  EXPECT_FALSE(opened.extra_header);  // no Set-Cookie: a token client's browser gets no cookie session
  ASSERT_EQ(opened.body.size(), 2u);
  EXPECT_EQ(std::get<std::string>(opened.body.at("user")), "alice");
  const std::string token = std::get<std::string>(opened.body.at("token"));
  EXPECT_TRUE(has_token_form(token)) << token;

  boost::beast::http::fields bearer;
  bearer.insert("Authorization", "Bearer " + token);
  EXPECT_EQ(current_user(bearer, sessions_, now_), "alice");
  // The same token as a cookie names the same session: one table, two carriers.
  boost::beast::http::fields cookie;
  cookie.insert("Cookie", "orvex_session=" + token);
  EXPECT_EQ(current_user(cookie, sessions_, now_), "alice");

  const JsonReply logged_out = logout_reply(sessions_, bearer);
  EXPECT_EQ(logged_out.status, 200);
  EXPECT_EQ(logged_out.body, (JsonObject{{"ok", true}}));
  EXPECT_FALSE(logged_out.extra_header);  // a bearer logout leaves the cookie alone
  EXPECT_TRUE(sessions_.empty());
  EXPECT_EQ(current_user(bearer, sessions_, now_), std::nullopt);
}

// Only a top-level member spelled "token" with the boolean true selects the body. Near misses such
// as "true", 1, [true] or the key "Token" are not refused; they fall back to the cookie, as does a
// body that is no object.
TEST_F(AccountRoutesTest, OnlyJsonTrueAsksForTheToken) {
  struct Case {
    std::string_view body;
    SessionDelivery delivery;
  };
  const Case cases[] = {
      {R"({"user":"alice","pass":"pw12","token":true})", SessionDelivery::body},
      {R"({"token":true})", SessionDelivery::body},
      {R"({"user":"alice","pass":"pw12"})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","token":false})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","token":"true"})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","token":1})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","token":null})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","token":[true]})", SessionDelivery::cookie},
      {R"({"user":"alice","pass":"pw12","Token":true})", SessionDelivery::cookie},
      {R"([{"token":true}])", SessionDelivery::cookie},
      {R"(true)", SessionDelivery::cookie},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delivery_asked(json::parse(c.body)), c.delivery) << c.body;
    EXPECT_EQ(read_credentials(json::parse(c.body)).delivery, c.delivery) << c.body;
  }
  // The delivery survives the checks into what the hash and the session get.
  auto checked = signup(R"({"user":"Dora","pass":"pw12","token":true})");
  ASSERT_TRUE(std::holds_alternative<Credentials>(checked));
  EXPECT_EQ(std::get<Credentials>(checked).delivery, SessionDelivery::body);
  auto login = check_login(json::parse(R"({"user":"alice","pass":"pw12","token":true})"), users_);
  ASSERT_TRUE(std::holds_alternative<LoginAttempt>(login));
  EXPECT_EQ(std::get<LoginAttempt>(login).credentials.delivery, SessionDelivery::body);
}

}  // namespace
}  // namespace strov
