// Where a handler's JsonReply becomes an HTTP reply on its request's
// connection.

#ifndef STROV_EXCHANGE_REPLY_SENDING_H_
#define STROV_EXCHANGE_REPLY_SENDING_H_

#include <memory>
#include <string>
#include <string_view>

#include "http/http_response.h"
#include "http/request.h"
#include "json/json_reply.h"
#include "worlds/world_version.h"

namespace strov {

// The reply with the JSON content type and the body serialised compactly.
Response json_response(const JsonReply& reply);

// `text` verbatim as a 200 reply with the JSON content type: a stored
// document, sent as it was saved.
Response json_text_response(std::string text);

// A stored document as a GET sends it, `text` verbatim (or `file`, when set)
// with its version in ETag.
Response world_text_response(std::string text, const WorldTag& tag);
Response world_file_response(std::shared_ptr<const OpenFile> file, const WorldTag& tag);
// The same with `bytes` sent from where they are, kept alive by `owner`
// until written (a query's result).
Response world_held_response(std::shared_ptr<const void> owner, std::string_view bytes, const WorldTag& tag);

// 304 with the version in ETag: the client already holds the stored
// document.
Response world_unchanged_response(const WorldTag& tag);

void send_json_reply(Request request, const JsonReply& reply);

}  // namespace strov

#endif  // STROV_EXCHANGE_REPLY_SENDING_H_
