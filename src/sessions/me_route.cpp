/*
 * Answers from the user the caller found, leaving JsonReply's default status on success.
 */
#include "sessions/me_route.h"

namespace strov {

JsonReply me_reply(const std::optional<std::string>& current_user) {
  if (!current_user) return error_reply(401, "not signed in");
  JsonReply reply;
  reply.body.insert_or_assign("user", *current_user);
  return reply;
}

}  // namespace strov
