#include "accounts/account_routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "accounts/credentials.h"
#include "files/file_read.h"
#include "sessions/session_cookie.h"
#include "support/file_size_limit.h"
#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class AccountRoutesTest : public testing::Test {
 protected:
  struct Refusal {
    std::string_view body;
    std::uint16_t status;
    std::string_view error;
  };

  // Each body is refused with its status and message, and opens no session.
  void expect_refusals(const std::vector<Refusal>& refusals, bool as_signup) {
    for (const Refusal& r : refusals) {
      JsonReply reply = as_signup ? signup(r.body) : login(r.body);
      EXPECT_EQ(reply.status, r.status) << r.body;
      EXPECT_EQ(error_of(reply), r.error) << r.body;
      EXPECT_FALSE(reply.extra_header) << r.body;
    }
  }

  JsonReply signup(std::string_view body) { return signup_reply(json::parse(body), users_, file_, sessions_); }
  JsonReply login(std::string_view body) { return login_reply(json::parse(body), users_, sessions_); }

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

  test::TempDir dir_;
  fs::path file_ = dir_.path / "users.json";
  UserStore users_;
  SessionTable sessions_;
};

TEST_F(AccountRoutesTest, SignupStoresTheCanonicalNameAndLoginOpensFurtherSessions) {
  EXPECT_EQ(session_user_of(signup(R"({"user":" Alice ","pass":"pw12"})")), "alice");
  ASSERT_TRUE(users_.contains("alice"));
  EXPECT_EQ(load_users(file_), users_);

  EXPECT_EQ(session_user_of(login(R"({"user":"ALICE","pass":"pw12"})")), "alice");
  EXPECT_EQ(sessions_.size(), 2u);
}

TEST_F(AccountRoutesTest, SignupRefusals) {
  ASSERT_EQ(signup(R"({"user":"alice","pass":"pw12"})").status, 200);
  expect_refusals({
      {R"({"user":"ALICE","pass":"other1"})", 409, "that name is taken"},
      {R"({"user":"\talice","pass":"other1"})", 409, "that name is taken"},
      {R"({"user":"alice","pass":"abc"})", 400, bad_password_message},  // validation before the name check
      {R"({"user":"a","pass":"x"})", 400, bad_name_message},
      {"null", 400, bad_name_message},
      {R"({"user":"bobby"})", 400, bad_password_message},
  }, /*as_signup=*/true);
  EXPECT_EQ(users_.size(), 1u);
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(AccountRoutesTest, LoginRefusalsDoNotTellAnUnknownNameFromAWrongPassword) {
  ASSERT_EQ(signup(R"({"user":"alice","pass":"pw12"})").status, 200);
  users_.emplace("broken", "not a record");
  expect_refusals({
      {R"({"user":"alice","pass":"PW12"})", 401, "wrong name or password"},
      {R"({"user":"alice","pass":"pw12 "})", 401, "wrong name or password"},
      {R"({"user":"nobody","pass":"pw12"})", 401, "wrong name or password"},
      {R"({"user":"broken","pass":"pw12"})", 401, "wrong name or password"},
      {R"({"user":"alice","pass":"pw1"})", 400, bad_password_message},
      {R"({"user":"a!","pass":"pw12"})", 400, bad_name_message},
  }, /*as_signup=*/false);
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(AccountRoutesTest, FailedSaveAnswers500AndLeavesTheNameFree) {
  testing::internal::CaptureStderr();
  JsonReply reply;
  {
    test::FileSizeLimit limit(100);  // room for the log line (captured to a file), not the account
    reply = signup(R"({"user":"alice","pass":"pw12"})");
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(error_of(reply), "storage hiccup, try again");
  EXPECT_FALSE(reply.extra_header);
  EXPECT_EQ(log, "users.json write failed: File too large (os error 27)\n");
  EXPECT_TRUE(users_.empty());
  EXPECT_TRUE(sessions_.empty());
  EXPECT_FALSE(fs::exists(file_));

  EXPECT_EQ(signup(R"({"user":"alice","pass":"pw12"})").status, 200);
}

TEST_F(AccountRoutesTest, LogoutEndsOnlyTheNamedSessionAndAlwaysClears) {
  ASSERT_EQ(signup(R"({"user":"alice","pass":"pw12"})").status, 200);
  const std::string cookie = login(R"({"user":"alice","pass":"pw12"})").extra_header->value;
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
