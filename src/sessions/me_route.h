// GET /api/me: who the session cookie signs in.

#ifndef STROV_SESSIONS_ME_ROUTE_H_
#define STROV_SESSIONS_ME_ROUTE_H_

#include <optional>
#include <string>

#include "json/json_reply.h"

namespace strov {

// 200 {"user":name} for a signed-in request, 401 "not signed in" otherwise.
JsonReply me_reply(const std::optional<std::string>& current_user);

}  // namespace strov

#endif  // STROV_SESSIONS_ME_ROUTE_H_
