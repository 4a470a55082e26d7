// The account requests the load generators send, written once: the JSON of a
// user name and password, and whole login and signed-in requests on a
// connection that closes after its reply.

#ifndef STROV_BENCH_API_REQUESTS_H_
#define STROV_BENCH_API_REQUESTS_H_

#include <string>

#include "json/json_reply.h"

namespace strov::bench {

inline std::string credentials_json(const std::string& user, const std::string& password) {
  std::string body = "{\"user\":";
  append_json_string(body, user);
  body += ",\"pass\":";
  append_json_string(body, password);
  return body + "}";
}

inline std::string login_request(const std::string& user, const std::string& password) {
  const std::string body = credentials_json(user, password);
  return "POST /api/login HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A POST of `body` to `path` with the session cookie `cookie` ("name=value").
inline std::string signed_in_post(const std::string& path, const std::string& cookie, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\nCookie: " + cookie +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

}  // namespace strov::bench

#endif  // STROV_BENCH_API_REQUESTS_H_
