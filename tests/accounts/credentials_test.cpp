/*
 * Checks how a name and password are read from a JSON body and then judged. Reading tidies the
 * name and never refuses: what is missing or of the wrong type becomes an empty string. Judging
 * comes after and returns the first broken rule's message, or none.
 */
#include "accounts/credentials.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace strov {
namespace {

Credentials read(std::string_view json) { return read_credentials(boost::json::parse(json)); }

TEST(CredentialsTest, NameIsTrimmedAndLowerCasedPasswordIsKeptAsSent) {
  struct Case {
    std::string_view body;
    std::string_view name;
    std::string_view password;
  };
  const Case cases[] = {
      {R"({"user":" Alice ","pass":" Pw D "})", "alice", " Pw D "},
      {R"({"user":"\t\u00a0BOB\u3000\n","pass":"x"})", "bob", "x"},
      {R"({"user":"\u212Aate","pass":"PASS"})", "kate", "PASS"},   // KELVIN SIGN lower-cases to k
      {R"({"user":"a b","pass":""})", "a b", ""},
      {R"({"pass":"p","user":"x","extra":1})", "x", "p"},
      {R"({"user":7,"pass":["p"]})", "", ""},                      // non-strings read as absent
      {R"({"user":null})", "", ""},
      {R"(["alice","pw"])", "", ""},
      {R"("alice")", "", ""},
      {"null", "", ""},
  };
  for (const Case& c : cases) {
    Credentials credentials = read(c.body);
    EXPECT_EQ(credentials.name, c.name) << c.body;
    EXPECT_EQ(credentials.password, c.password) << c.body;
  }
}

TEST(CredentialsTest, RulesAreCheckedInOrderAndCountBytes) {
  struct Case {
    std::string name;
    std::string password;
    std::optional<std::string_view> problem;
  };
  // The lengths sit on both sides of each limit: names of 2 and 20 bytes pass while 1 and 21 fail,
  // and passwords of 4 and 100 pass while 3 and 101 fail.
  const Case cases[] = {
      {"ab", "1234", std::nullopt},
      {std::string(20, 'z'), std::string(100, 'p'), std::nullopt},
      {"a-b_c9", "\xC3\xA9\xC3\xA9", std::nullopt},            // two 2-byte characters are 4 bytes
      {"a", "1234", bad_name_message},
      {std::string(21, 'z'), "1234", bad_name_message},
      {"", "", bad_name_message},                               // the name rule comes first
      {"a.b", "1234", bad_name_message},
      {"a b", "1234", bad_name_message},
      {"ab\xC3\xA9", "1234", bad_name_message},                 // non-ASCII letters are refused
      {"Ab", "1234", bad_name_message},                         // (read_credentials lower-cases first)
      {"ab", "123", bad_password_message},
      {"ab", std::string(101, 'p'), bad_password_message},
      {"ab", "\xC3\xA9\xC3", bad_password_message},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentials_problem(Credentials{c.name, c.password}), c.problem) << c.name << " / " << c.password;
  }
  // 10 characters of 2 bytes each are 20 bytes, but not of the allowed set.
  EXPECT_EQ(credentials_problem(read(R"({"user":"\u00e9\u00e9\u00e9\u00e9\u00e9","pass":"1234"})")),
            bad_name_message);
}

}  // namespace
}  // namespace strov
