/*
 * Builds the raw requests that end-to-end tests send. api_call passes the text from api_request
 * over a new connection, and session_cookie_of turns its reply into the cookie for a later call.
 */
#include "support/api_client.h"

#include "json/json_reply.h"

namespace strov::test {

std::string api_request(std::string_view method, std::string_view target, std::optional<std::string_view> body,
                        std::optional<std::string_view> cookie, std::string_view extra_headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: t\r\n");
  text.append(extra_headers);
  if (cookie) text.append("Cookie: ").append(*cookie).append("\r\n");
  if (body) text.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body->size()));
  // With a body, the Content-Length line is still open, so the first CRLF ends it and the second
  // ends the head. Without one, each line before is already closed.
  text.append(body ? "\r\n\r\n" : "\r\n");
  if (body) text.append(*body);
  return text;
}

HttpResponse api_call(std::uint16_t port, std::string_view method, std::string_view target,
                      std::optional<std::string_view> body, std::optional<std::string_view> cookie) {
  return http_exchange(port, api_request(method, target, body, cookie));
}

std::string credentials_body(std::string_view user, std::string_view pass) {
  std::string body = "{\"user\":";
  append_json_string(body, user);
  body.append(",\"pass\":");
  append_json_string(body, pass);
  body.push_back('}');
  return body;
}

std::string session_cookie_of(const HttpResponse& response) {
  std::optional<std::string> set_cookie = response.header("Set-Cookie");
  if (!set_cookie) return "";
  // "sid=abc; Path=/" gives "sid=abc"; with no ';' find returns npos and the whole value is kept.
  return set_cookie->substr(0, set_cookie->find(';'));
}

}  // namespace strov::test
