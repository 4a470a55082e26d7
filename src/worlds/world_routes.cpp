#include "worlds/world_routes.h"

#include "json/json_check.h"

namespace strov {

WorldFetch world_get_reply(const std::optional<std::string>& current_user, const WorldStore& worlds,
                           std::uint64_t in_memory_below, const TagList* client_holds) {
  if (!current_user) return not_signed_in_reply();
  std::optional<WorldForReply> document = worlds.load_for_reply(*current_user, in_memory_below, client_holds);
  if (!document) return no_saved_world_reply();
  return std::move(*document);
}

JsonReply world_put_reply(std::string_view user, std::string_view text, bool cut_at_limit, const WorldStore& worlds,
                          const std::optional<TagList>& if_match) {
  if (std::optional<JsonReply> problem = world_text_problem(text, cut_at_limit)) return std::move(*problem);
  if (if_match && !if_match_passes(*if_match, worlds.stored_version(user))) return world_changed_reply();
  WorldSave saved = worlds.save(user, text);
  if (saved.error) return error_reply(500, "storage hiccup, try again");
  return world_saved_reply(saved.bytes, world_tag_of(text));
}

std::optional<JsonReply> world_text_problem(std::string_view text, bool cut_at_limit) {
  // Invalid UTF-8 arrives as empty text and fails here too.
  if (!is_one_json_value(text)) return error_reply(400, "not valid JSON");
  // Of the texts that are one JSON value, only a top-level number ends in a
  // digit: containers end in a bracket, strings in a quote, literals in a letter.
  if (cut_at_limit && text.back() >= '0' && text.back() <= '9') return error_reply(400, "not valid JSON");
  return std::nullopt;
}

JsonReply world_saved_reply(std::uint64_t bytes, const WorldTag& tag) {
  JsonReply reply;
  reply.extra_header = ReplyHeader{"ETag", entity_tag(tag)};
  reply.body.insert_or_assign("bytes", bytes);
  reply.body.insert_or_assign("ok", true);
  return reply;
}

JsonReply world_changed_reply() { return error_reply(412, "world changed since you read it"); }

JsonReply no_saved_world_reply() { return error_reply(404, "no saved world yet"); }
JsonReply not_signed_in_reply() { return error_reply(401, "not signed in"); }

}  // namespace strov
