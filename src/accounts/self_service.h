// The user's own changes to a signed-in account: a new password, signing
// out everywhere, and deleting the account. What their bodies carry, the
// rule they must meet before any hash, and their replies, the same in both
// storage modes.

#ifndef STROV_ACCOUNTS_SELF_SERVICE_H_
#define STROV_ACCOUNTS_SELF_SERVICE_H_

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/json_reply.h"

namespace strov {

// The passwords of a password change ("pass" the current one, "new" the one
// to set) or of a delete ("pass" alone). A member that is missing or not a
// string reads as empty text; neither is ever altered.
struct PasswordAsk {
  std::string current;
  std::string replacement;
};

PasswordAsk read_password_ask(const boost::json::value& body);

// The password rule's message (login's 400) when the current password, or
// the new one of a password change (`with_replacement`), breaks it: a
// current password that breaks the rule cannot be the account's, and is
// refused as a login refuses it, before any hash.
std::optional<std::string_view> password_ask_problem(const PasswordAsk& ask, bool with_replacement);

// The copies of the passwords are gone once the hash is done with them.
void wipe_password_ask(PasswordAsk& ask);

// 200 {"ok":true}: the password is changed; the caller's session stays.
JsonReply password_changed_reply();

}  // namespace strov

#endif  // STROV_ACCOUNTS_SELF_SERVICE_H_
