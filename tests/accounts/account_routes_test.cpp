#include "accounts/account_routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts/credentials.h"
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
    cookie.insert("Cookie", reply.extra_header->value);
    std::optional<std::string> user = current_user(cookie, sessions_);
    EXPECT_EQ(reply.body, (JsonObject{{"user", user.value_or("?")}}));
    return user.value_or("");
  }

  UserStore users_{{"alice", "$argon2id$stored"}};
  UserStore unsaved_{{"carol", "$argon2id$unsaved"}};
  SessionTable sessions_;
};

TEST_F(AccountRoutesTest, SignupPassesTheCanonicalNameAndPasswordToTheHash) {
  auto checked = signup(R"({"user":" Bob ","pass":"Pw 12"})");
  ASSERT_TRUE(std::holds_alternative<Credentials>(checked));
  EXPECT_EQ(std::get<Credentials>(checked).name, "bob");
  EXPECT_EQ(std::get<Credentials>(checked).password, "Pw 12");
}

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
  EXPECT_EQ(attempt.record, "$argon2id$stored");
}

TEST_F(AccountRoutesTest, LoginRefusalsDoNotTellAnUnknownNameFromAWrongPassword) {
  expect_refusals(
      {
          {R"({"user":"nobody","pass":"pw12"})", 401, "wrong name or password"},
          {R"({"user":"carol","pass":"pw12"})", 401, "wrong name or password"},  // not on disk yet
          {R"({"user":"alice","pass":"pw1"})", 400, bad_password_message},
          {R"({"user":"a!","pass":"pw12"})", 400, bad_name_message},
      },
      [this](const json::value& body) { return check_login(body, users_); });
  EXPECT_EQ(wrong_password_reply().status, 401);
  EXPECT_EQ(error_of(wrong_password_reply()), "wrong name or password");
}

TEST_F(AccountRoutesTest, OpenedSessionsAddUpAndFailuresOpenNone) {
  EXPECT_EQ(session_user_of(session_opened_reply(sessions_, "alice")), "alice");
  EXPECT_EQ(session_user_of(session_opened_reply(sessions_, "alice")), "alice");
  EXPECT_EQ(sessions_.size(), 2u);

  for (const JsonReply& reply : {name_taken_reply(), wrong_password_reply(), storage_hiccup_reply()}) {
    EXPECT_FALSE(reply.extra_header);
  }
  EXPECT_EQ(name_taken_reply().status, 409);
  EXPECT_EQ(storage_hiccup_reply().status, 500);
  EXPECT_EQ(error_of(storage_hiccup_reply()), "storage hiccup, try again");
}

TEST_F(AccountRoutesTest, LogoutEndsOnlyTheNamedSessionAndAlwaysClears) {
  session_opened_reply(sessions_, "alice");
  const std::string cookie = session_opened_reply(sessions_, "alice").extra_header->value;
  boost::beast::http::fields headers;
  headers.insert("Cookie", cookie.substr(0, cookie.find(';')));

  for (int round = 0; round < 2; ++round) {
    JsonReply reply = logout_reply(sessions_, headers);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, (JsonObject{{"ok", true}}));
    ASSERT_TRUE(reply.extra_header);
    EXPECT_EQ(reply.extra_header->name, "Set-Cookie");
    EXPECT_EQ(reply.extra_header->value, clearing_session_cookie);
    EXPECT_EQ(sessions_.size(), 1u);  // the signup's session is untouched
  }
  EXPECT_EQ(logout_reply(sessions_, {}).extra_header->value, clearing_session_cookie);
}

}  // namespace
}  // namespace strov
