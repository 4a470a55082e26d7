/*
 * Checks the one-line JSON messages between the admin tool and the server, and the rule for which
 * password records the server takes from them. Requests and replies are written to a line, parsed
 * again and compared field by field; records are judged by changing a freshly made one.
 */
#include "accounts/control_protocol.h"

#include <gtest/gtest.h>

#include "accounts/password_hash.h"

namespace strov {
namespace {

// What the admin sends is what the server reads, and the other way round.
TEST(ControlProtocolTest, LinesReadBackAsWhatWasSent) {
  const UserRecord record = make_password_record("new-pass");
  for (const ControlRequest& sent : {ControlRequest{ControlOp::remove, "ada", ""},
                                     ControlRequest{ControlOp::set_password, "bob_2", record}}) {
    const std::string line = control_request_line(sent);
    ASSERT_TRUE(line.ends_with("}\n")) << line;
    // The parser takes the line without its newline, so the last character is cut off first.
    auto parsed = parse_control_request(std::string_view(line).substr(0, line.size() - 1));
    // The message after << is evaluated only on failure, when the variant holds the error text;
    // otherwise this std::get would throw.
    ASSERT_TRUE(std::holds_alternative<ControlRequest>(parsed)) << std::get<std::string>(parsed);
    const ControlRequest& read = std::get<ControlRequest>(parsed);
    EXPECT_EQ(read.op, sent.op);
    EXPECT_EQ(read.user, sent.user);
    EXPECT_EQ(read.record, sent.record);
  }
  for (const ControlReply& sent : {ControlReply{true, "deleted ada and its world"},
                                   ControlReply{false, "can't remove d/\"x\"\n: No space left"}}) {
    const std::string line = control_reply_line(sent);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;  // one line, whatever the text holds
    const std::optional<ControlReply> read = parse_control_reply(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(read->ok, sent.ok);
    EXPECT_EQ(read->text, sent.text);
  }
  // In turn: no text, an empty object, a string for `ok`, "error" beside a true `ok`, and a
  // refusal without its message.
  for (const std::string_view not_a_reply : {"", "{}", R"({"ok":"yes","message":"x"})", R"({"ok":true,"error":"x"})",
                                             R"({"ok":false})"}) {
    EXPECT_FALSE(parse_control_reply(not_a_reply)) << not_a_reply;
  }
}

// The server stores from the socket only what it would have made itself.
TEST(ControlProtocolTest, OnlyTheServersOwnKindOfRecordIsTaken) {
  const std::string made = make_password_record("new-pass");
  EXPECT_TRUE(is_server_record(made));
  // "$argon2id$v=19$m=19456,t=2,p=1" is 30 characters long, so the search begins right at the "$"
  // before the salt.
  const std::string salt_and_tag = made.substr(made.find("$", 30));  // "$<salt>$<tag>"
  // The first six each change one part (variant, version, memory, passes, salt, tag) and keep the
  // rest as made, so a record wrongly taken points to the part that went unchecked.
  const std::string others[] = {
      "$argon2i$v=19$m=19456,t=2,p=1" + salt_and_tag,
      "$argon2id$v=16$m=19456,t=2,p=1" + salt_and_tag,
      "$argon2id$v=19$m=8192,t=2,p=1" + salt_and_tag,
      "$argon2id$v=19$m=19456,t=1,p=1" + salt_and_tag,
      "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ" + made.substr(made.rfind('$')),  // an 8-byte salt
      made.substr(0, made.size() - 4),                                             // a shorter tag
      made + "$",
      "",
  };
  for (const std::string& other : others) EXPECT_FALSE(is_server_record(other)) << other;
}

}  // namespace
}  // namespace strov
