/*
 * Turns a JsonReply, or JSON text that is already serialized, into a Response; send_json_reply
 * gives up the request to respond.
 */
#include "server/reply_sending.h"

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
  // Taken by value and moved, so a caller that moves its document in pays for no copy.
  response.body = std::move(text);
  return response;
}

void send_json_reply(Request request, const JsonReply& reply) { respond(std::move(request), json_response(reply)); }

}  // namespace strov
