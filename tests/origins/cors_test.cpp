#include "origins/cors.h"

#include <gtest/gtest.h>

#include <vector>

#include "text/ascii_text.h"

namespace strov {
namespace {

using boost::beast::http::verb;

constexpr std::string_view kAllowLines =
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Expose-Headers: ETag, Retry-After\r\n";

RequestHead head_with(verb method, const std::vector<std::string_view>& origins) {
  RequestHead head;
  head.header.method(method);
  head.header.target("/api/world");
  head.header.insert("Host", "api.example.com");
  for (std::string_view origin : origins) head.header.insert("Origin", origin);
  return head;
}

AllowedOrigins allowed_list() {
  return {.listed = {*parse_origin("https://play.example.com"), *parse_origin("http://localhost:5173")}};
}

struct Case {
  std::string_view what;
  std::vector<std::string_view> origins;
  bool allowed;  // gets the allow lines (else Vary alone)
};

// The lines and the preflight's verdict go together: a listed origin gets
// both, anything else (for the preflight, when it has an Origin) neither.
TEST(CorsTest, OnlyTheOneListedOriginIsAllowed) {
  const Case cases[] = {
      {"listed", {"https://play.example.com"}, true},
      {"listed, default port spelt out", {"https://play.example.com:443"}, true},
      {"listed, other port", {"http://localhost:5173"}, true},
      {"listed, padded", {" https://play.example.com\t"}, true},
      {"unlisted", {"https://evil.example"}, false},
      {"listed host, other scheme", {"http://play.example.com"}, false},
      {"listed host, other port", {"https://play.example.com:8443"}, false},
      {"null", {"null"}, false},
      {"malformed", {"https://play.example.com/"}, false},
      {"a list in one field", {"https://play.example.com, https://play.example.com"}, false},
      {"two fields, both listed", {"https://play.example.com", "https://play.example.com"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestHead head = head_with(verb::get, c.origins);
    const std::string fields = cors_reply_fields(head, allowed_list());
    if (c.allowed) {
      // The origin goes back as the browser sent it, which is what it compares.
      const std::string origin(trim_ows(c.origins.front()));
      EXPECT_EQ(fields, "Vary: Origin\r\nAccess-Control-Allow-Origin: " + origin + "\r\n" + std::string(kAllowLines));
    } else {
      EXPECT_EQ(fields, "Vary: Origin\r\n");
    }
    EXPECT_EQ(judge_preflight(head_with(verb::options, c.origins), allowed_list()),
              c.allowed ? Preflight::allowed : Preflight::refused);
  }
}

TEST(CorsTest, NoOriginOrNoListChangesNothingButTheDefaults) {
  // Without an Origin: still Vary, and a preflight that is none.
  EXPECT_EQ(cors_reply_fields(head_with(verb::get, {}), allowed_list()), "Vary: Origin\r\n");
  EXPECT_EQ(judge_preflight(head_with(verb::options, {}), allowed_list()), Preflight::not_a_preflight);
  // Without a list: no line at all, and no OPTIONS is a preflight, whatever its Origin.
  for (std::string_view origin : {"https://play.example.com", "null"}) {
    EXPECT_EQ(cors_reply_fields(head_with(verb::get, {origin}), {}), "") << origin;
    EXPECT_EQ(judge_preflight(head_with(verb::options, {origin}), {}), Preflight::not_a_preflight) << origin;
  }
  EXPECT_EQ(judge_preflight(head_with(verb::options, {}), {}), Preflight::not_a_preflight);
}

// "*" admits every origin for token calls: the page may read the reply, but
// the reply never allows credentials, so no cookie reply reaches it. A listed
// origin keeps its credentialed lines beside "*".
TEST(CorsTest, StarAdmitsAnyOriginWithoutCredentials) {
  AllowedOrigins star = allowed_list();
  star.any_for_tokens = true;
  const std::string any_lines =
      "Vary: Origin\r\n"
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Expose-Headers: ETag, Retry-After\r\n";
  const Case cases[] = {
      {"unlisted", {"https://evil.example"}, true},
      {"listed host, other scheme", {"http://play.example.com"}, true},
      {"null", {"null"}, true},
      {"malformed", {"https://play.example.com/"}, false},
      {"two fields", {"https://evil.example", "https://evil.example"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fields = cors_reply_fields(head_with(verb::post, c.origins), star);
    EXPECT_EQ(fields, c.allowed ? any_lines : std::string("Vary: Origin\r\n"));
    EXPECT_EQ(fields.find("Credentials"), std::string::npos);
    EXPECT_EQ(judge_preflight(head_with(verb::options, c.origins), star),
              c.allowed ? Preflight::allowed : Preflight::refused);
  }
  EXPECT_EQ(cors_reply_fields(head_with(verb::get, {"https://play.example.com"}), star),
            "Vary: Origin\r\nAccess-Control-Allow-Origin: https://play.example.com\r\n" + std::string(kAllowLines));
  // "*" alone is a list: without an Origin, Vary still goes out.
  EXPECT_EQ(cors_reply_fields(head_with(verb::get, {}), AllowedOrigins{.listed = {}, .any_for_tokens = true}), "Vary: Origin\r\n");
}

TEST(CorsTest, PreflightLetsPagesSendTheBearerToken) {
  const std::string_view fields = preflight_reply_fields();
  const std::size_t line = fields.find("Access-Control-Allow-Headers: ");
  ASSERT_NE(line, std::string_view::npos);
  const std::string_view headers = fields.substr(line, fields.find("\r\n", line) - line);
  EXPECT_NE(headers.find("Authorization"), std::string_view::npos) << headers;
  EXPECT_NE(headers.find("Content-Type"), std::string_view::npos) << headers;
}

}  // namespace
}  // namespace strov
