// What a user's own password route (a password change, a deletion) answers
// before any hash, the same on files and on a database.

#ifndef STROV_STORAGE_OWN_PASSWORD_ASK_H_
#define STROV_STORAGE_OWN_PASSWORD_ASK_H_

#include <optional>

#include "accounts/self_service.h"
#include "json/json_reply.h"

namespace strov {

// 401 "not signed in" unless `signed_in`, else login's 400 when a password
// breaks the rule; the ask's passwords are wiped then. None: go on to the hash.
std::optional<JsonReply> refuse_before_hashing(bool signed_in, PasswordAsk& ask, bool with_replacement);

}  // namespace strov

#endif  // STROV_STORAGE_OWN_PASSWORD_ASK_H_
