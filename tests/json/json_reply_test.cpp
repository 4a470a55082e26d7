/*
 * Pins the exact bytes that JSON replies are written as: member order, string escapes and the
 * shape of an error reply. Comparing whole strings also catches stray spaces or needless escapes.
 */
#include "json/json_reply.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

TEST(JsonReplyTest, MembersAreWrittenCompactlyInAscendingByteOrder) {
  JsonObject object;
  object.insert_or_assign("ok", true);
  object.insert_or_assign("bytes", std::uint64_t{2});
  EXPECT_EQ(serialize_json_object(object), R"({"bytes":2,"ok":true})");

  // Byte order, not locale or case order: upper case sorts first, UTF-8 last.
  JsonObject mixed;
  mixed.insert_or_assign("\xc3\xa9", std::string("e"));
  mixed.insert_or_assign("b", std::uint64_t{18446744073709551615u});
  mixed.insert_or_assign("B", false);
  // One "b" with the value 0 remains, so the 2^64 - 1 stored before must not appear in the output.
  mixed.insert_or_assign("b", std::uint64_t{0});  // a present name is replaced
  EXPECT_EQ(serialize_json_object(mixed), "{\"B\":false,\"b\":0,\"\xc3\xa9\":\"e\"}");

  EXPECT_EQ(serialize_json_object({}), "{}");
}

TEST(JsonReplyTest, StringsAreEscapedAsJsonRequiresAndNoMore) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"a/b\x7f", "\"a/b\x7f\""},  // solidus and DEL stay as they are
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", "\"\xe6\x97\xa5\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

TEST(JsonReplyTest, ErrorReplyHoldsOnlyTheMessage) {
  JsonReply reply = error_reply(404, "no such route");
  EXPECT_EQ(reply.status, 404);
  EXPECT_FALSE(reply.extra_header);
  EXPECT_EQ(serialize_json_object(reply.body), R"({"error":"no such route"})");
}

}  // namespace
}  // namespace strov
