/*
 * Refuses a password request early, testing sign-in first so that a 401 outranks a 400.
 */
#include "storage/own_password_ask.h"

#include "worlds/world_routes.h"

namespace strov {

std::optional<JsonReply> refuse_before_hashing(bool signed_in, PasswordAsk& ask, bool with_replacement) {
  std::optional<JsonReply> refusal;
  if (!signed_in) {
    refusal = not_signed_in_reply();
  } else if (std::optional<std::string_view> problem = password_ask_problem(ask, with_replacement)) {
    refusal = error_reply(400, *problem);
  }
  // An ask that passes keeps its passwords, which the hash still needs.
  if (refusal) wipe_password_ask(ask);
  return refusal;
}

}  // namespace strov
