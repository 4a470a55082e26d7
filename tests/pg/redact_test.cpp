#include "pg/redact.h"

#include <gtest/gtest.h>

namespace strov::pg {
namespace {

TEST(RedactTest, PasswordValuesAreHiddenInEveryForm) {
  struct Case {
    std::string text;
    // A password known beforehand, hidden wherever it occurs, even with no keyword or URL around
    // it; empty when none is known.
    std::string known;
    std::string expected;
  };
  const Case cases[] = {
      {"host=h password=s3cret user=u", "", "host=h password=*** user=u"},
      {"host=h PASSWORD = s3cret", "", "host=h PASSWORD = ***"},
      {"password='it\\'s a secret' dbname=d", "", "password=*** dbname=d"},
      {"password='unterminated", "", "password=***"},
      {"postgresql://u:s3cret@h:5432/d", "", "postgresql://u:***@h:5432/d"},
      {"postgres://u:p%40ss@h1,h2/d?x=1", "", "postgres://u:***@h1,h2/d?x=1"},
      {"postgresql://u@h/d", "", "postgresql://u@h/d"},
      // A bare value may hold '&', so the rest of a query string goes with it.
      {"postgresql://h/d?user=u&password=s3cret&sslmode=require", "", "postgresql://h/d?user=u&password=***"},
      {"missing \"=\" after \"s3cret\" in connection info string", "s3cret",
       "missing \"=\" after \"***\" in connection info string"},
      {"oldpassword=kept", "", "oldpassword=kept"},
      {"password authentication failed for user \"u\"", "", "password authentication failed for user \"u\""},
      {"no secret here", "", "no secret here"},
      {"aaa", "a", "*********"},
  };
  // In the last case each of the three letters is the known password, so three times *** makes
  // nine asterisks.
  for (const Case& c : cases) {
    EXPECT_EQ(redact_password(c.text, c.known), c.expected) << c.text;
  }
}

// A line break and the blanks around it become one "; ", and those at either end vanish, but
// blanks inside a line stay.
TEST(RedactTest, MessagesBecomeOneLine) {
  EXPECT_EQ(single_line("connection failed: refused\n\tIs the server running?\n"),
            "connection failed: refused; Is the server running?");
  EXPECT_EQ(single_line("ERROR:  oops\r\n"), "ERROR:  oops");
  EXPECT_EQ(single_line("\n\nfirst\n\n  second  \n"), "first; second");
  EXPECT_EQ(single_line("plain"), "plain");
}

TEST(RedactTest, TellsWhetherAConnectionStringHoldsAPassword) {
  EXPECT_TRUE(mentions_password("host=h password=x"));
  EXPECT_TRUE(mentions_password("host=h Password='x'"));
  EXPECT_TRUE(mentions_password("postgresql://u:x@h/d"));
  EXPECT_FALSE(mentions_password("postgresql://u@h/d"));
  EXPECT_FALSE(mentions_password("host=h user=u dbname=d"));
}

// A URI libpq would split elsewhere than at the '@' before its host.
TEST(RedactTest, FindsAnAtSignLibpqWouldSplitAPasswordAt) {
  struct Case {
    std::string_view conninfo;
    bool stray;
  };
  const Case cases[] = {
      {"postgresql://u:p@ss@h/d", true},
      {"postgres://u:p@ss@h:5432/d?sslmode=require", true},
      {"postgresql://u:p/ss@h/d", true},
      {"postgresql://h/d@x", true},
      {"postgresql://u:p%40ss@h/d", false},
      {"postgresql://u:secret@h/d", false},
      {"postgresql://u@h/d", false},
      {"postgresql://h/d", false},
      {"postgresql://h/d?user=u@example&password=p@ss", false},
      {"postgresql://u:p?s@s@h/d", true},  // a '?' in user information is no query string
      {"postgresql://u:p?s@h/d?x=@", false},
      {"host=h user=u password=p@ss@x dbname=d", false},
      {"host=h password='p@ss/@'", false},
      {"mysql://u:p@ss@h/d", false},  // no URI libpq takes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_stray_at_sign(c.conninfo), c.stray) << c.conninfo;
  }
}

}  // namespace
}  // namespace strov::pg
