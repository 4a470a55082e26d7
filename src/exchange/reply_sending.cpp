/*
 * Builds replies in layers: the stored-document replies start from json_text_response, gain their
 * ETag in world_text_response, and may then take a file or held bytes in place of text. Only
 * send_json_reply sends anything.
 */
#include "exchange/reply_sending.h"

namespace strov {

Response json_response(const JsonReply& reply) {
  Response response;
  response.status = reply.status;
  response.content_type = json_content_type;
  if (reply.extra_header) response.extra_header = HeaderField{reply.extra_header->name, reply.extra_header->value};
  response.body = serialize_json_object(reply.body);
  return response;
}

Response json_text_response(std::string text) {
  Response response;
  response.content_type = json_content_type;
  response.body = std::move(text);
  return response;
}

Response world_text_response(std::string text, const WorldTag& tag) {
  Response response = json_text_response(std::move(text));
  response.extra_header = HeaderField{"ETag", entity_tag(tag)};
  return response;
}

Response world_file_response(std::shared_ptr<const OpenFile> file, const WorldTag& tag) {
  Response response = world_text_response(std::string(), tag);
  response.file = std::move(file);
  return response;
}

// `held_body` is a view and copies nothing, so `owner` must be what keeps that memory alive; one
// Response carries both.
Response world_held_response(std::shared_ptr<const void> owner, std::string_view bytes, const WorldTag& tag) {
  Response response = world_text_response(std::string(), tag);
  response.body_owner = std::move(owner);
  response.held_body = bytes;
  return response;
}

// Starts from a bare Response, not world_text_response, so the 304 is given neither a content type
// nor a text.
Response world_unchanged_response(const WorldTag& tag) {
  Response response;
  response.status = 304;
  response.extra_header = HeaderField{"ETag", entity_tag(tag)};
  return response;
}

void send_json_reply(Request request, const JsonReply& reply) { respond(std::move(request), json_response(reply)); }

}  // namespace strov
