// GET and PUT /api/world: a signed-in user reads and replaces its own world.
// The user always comes from the session, never from the request, so no
// request can name another user's world.

#ifndef STROV_WORLDS_WORLD_ROUTES_H_
#define STROV_WORLDS_WORLD_ROUTES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json_reply.h"
#include "worlds/world_store.h"
#include "worlds/world_version.h"

namespace strov {

// What GET answers: the stored document, sent verbatim as JSON with its
// version (or only the version, when `unchanged`), or an error reply (401
// "not signed in", 404 "no saved world yet", whatever the conditions).
using WorldFetch = std::variant<WorldForReply, JsonReply>;

// Documents of `in_memory_below` bytes or more come as their open file (see
// WorldStore::load_for_reply); `client_holds` is the request's
// If-None-Match.
WorldFetch world_get_reply(const std::optional<std::string>& current_user, const WorldStore& worlds,
                           std::uint64_t in_memory_below = UINT64_MAX, const TagList* client_holds = nullptr);

// PUT once its body has been read (the caller refuses a request without a
// signed-in user before reading): 400 "not valid JSON" unless `text` is one
// JSON value, 500 "storage hiccup, try again" when the save fails, otherwise
// 200 {"bytes":n,"ok":true} with the stored length and the new version. The
// text is stored as read, never re-serialised. `cut_at_limit` says the body
// ran on past the text: a top-level number that reaches the cut may have gone
// on, so it is refused as not valid JSON; a whole document followed by the
// cut is kept. With `if_match` (the request's If-Match), a valid text is
// stored only over a version it names, else 412; the caller runs one save
// of a user at a time, so nothing comes between the check and the save.
JsonReply world_put_reply(std::string_view user, std::string_view text, bool cut_at_limit, const WorldStore& worlds,
                          const std::optional<TagList>& if_match = std::nullopt);

// world_put_reply's check alone: 400 "not valid JSON" for a text it would
// refuse, none for one it would store.
std::optional<JsonReply> world_text_problem(std::string_view text, bool cut_at_limit);

// 200 {"bytes":n,"ok":true} with the new version in ETag: a save of
// `bytes` bytes is stored.
JsonReply world_saved_reply(std::uint64_t bytes, const WorldTag& tag);

// 412 "world changed since you read it": a save's If-Match names another
// version than the stored one, or there is none; nothing was stored.
JsonReply world_changed_reply();

// 404 "no saved world yet" and 401 "not signed in".
JsonReply no_saved_world_reply();
JsonReply not_signed_in_reply();

}  // namespace strov

#endif  // STROV_WORLDS_WORLD_ROUTES_H_
