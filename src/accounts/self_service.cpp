/*
 * Copies the passwords out of a parsed body, checks their lengths and later overwrites them;
 * wiping leaves both empty, so it must come after the hash.
 */
#include "accounts/self_service.h"

#include <string.h>

#include <boost/json/object.hpp>

#include "accounts/credentials.h"

namespace strov {
namespace {

std::string string_member_of(const boost::json::value& body, std::string_view key) {
  const boost::json::object* object = body.if_object();
  if (object == nullptr) return {};
  const boost::json::value* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return {};
  return std::string(member->get_string());
}

bool breaks_password_rule(const std::string& password) {
  // Sizes count bytes, not characters: "éé" is 4 bytes in UTF-8 and passes.
  return password.size() < min_password_bytes || password.size() > max_password_bytes;
}

// Zeroing comes before clear(), which sets the size to 0 and would leave nothing to overwrite;
// explicit_bzero is not optimized away as a dead store.
void wipe(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

PasswordAsk read_password_ask(const boost::json::value& body) {
  return PasswordAsk{.current = string_member_of(body, "pass"), .replacement = string_member_of(body, "new")};
}

std::optional<std::string_view> password_ask_problem(const PasswordAsk& ask, bool with_replacement) {
  if (breaks_password_rule(ask.current)) return bad_password_message;
  // Without the flag, a delete, whose replacement reads as empty, would fail the 4-byte minimum.
  if (with_replacement && breaks_password_rule(ask.replacement)) return bad_password_message;
  return std::nullopt;
}

void wipe_password_ask(PasswordAsk& ask) {
  wipe(ask.current);
  wipe(ask.replacement);
}

JsonReply password_changed_reply() {
  JsonReply reply;
  reply.body.insert_or_assign("ok", true);
  return reply;
}

}  // namespace strov
