/*
 * Checks how origin_fields_in picks Origin values out of raw request bytes that may stop mid-line
 * or run on past the head. The table's rows use the default second argument, under which the first
 * line is passed over; the direct calls after it set that argument both ways.
 */
#include "http/raw_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strov {
namespace {

TEST(RawHeadTest, OnlyCompleteOriginLinesOfTheHeadAreRead) {
  struct Case {
    std::string what;
    std::string bytes;
    // Views of string literals, so they stay valid for the whole test.
    std::vector<std::string_view> origins;
  };
  const Case cases[] = {
      {"one field", "GET / HTTP/2.0\r\nHost: t\r\nOrigin: https://a.example\r\n\r\n", {"https://a.example"}},
      {"any case, white space trimmed", "GET / HTTP/1.1\r\norIGin:\t https://a.example \r\n\r\n",
       {"https://a.example"}},
      {"several, in order", "GET / HTTP/1.1\r\nOrigin: https://a.example\r\nX: y\r\nOrigin: null\r\n\r\n",
       {"https://a.example", "null"}},
      {"before a line cut short by the limit", "GET / HTTP/1.1\r\nOrigin: https://a.example\r\nCookie: aaaa",
       {"https://a.example"}},
      {"itself cut short", "GET / HTTP/1.1\r\nCookie: a\r\nOrigin: https://a.exa", {}},
      {"past the end of the head", "POST / HTTP/1.1\r\nHost: t\r\n\r\nOrigin: https://a.example\r\n", {}},
      {"a folded line is no field", "GET / HTTP/1.1\r\nX: y\r\n Origin: https://a.example\r\n\r\n", {}},
      {"another name that starts alike", "GET / HTTP/1.1\r\nOrigin-X: https://a.example\r\n\r\n", {}},
      {"a name with a space", "GET / HTTP/1.1\r\nOrigin : https://a.example\r\n\r\n", {}},
      {"no field line at all", "GARBAGE", {}},
      {"the request line is not a field", "Origin: https://a.example\r\n\r\n", {}},
  };
  for (const Case& c : cases) {
    // Views compare by characters, so this checks the trimmed text, the count and the order, not
    // where the views point.
    EXPECT_EQ(origin_fields_in(c.bytes), c.origins) << c.what;
  }
  // A part of a head the parser took already, which starts with a field.
  EXPECT_EQ(origin_fields_in("Origin: https://a.example\r\nCookie: a\r\n", false),
            std::vector<std::string_view>{"https://a.example"});
  EXPECT_EQ(origin_fields_in("X: y\r\nOrigin: https://a.example\r\n", false),
            std::vector<std::string_view>{"https://a.example"});
  // No blank line ends the head here, so the result is empty only because true makes the first
  // line the request line.
  EXPECT_TRUE(origin_fields_in("Origin: https://a.example\r\n", true).empty());
}

}  // namespace
}  // namespace strov
