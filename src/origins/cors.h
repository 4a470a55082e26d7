// Letting pages on the allowed origins (STROV_ALLOWED_ORIGINS) read the
// API's replies. A browser hands a script on another origin a reply only
// when the reply names that origin (or "*") and, for a request sent with
// cookies, allows credentials; before a write with a JSON body, a
// precondition or an Authorization field it first asks with OPTIONS (a
// preflight). A listed origin is named and allowed credentials. The cookie
// is SameSite=Lax, so the browser sends it on such calls only from a page of
// the same site (another port or subdomain): a page of another site gets
// replies without a session unless it sends a bearer token. An origin that
// only "*" admits gets "*" and never credentials: it may make token calls
// and read their replies, never read a reply made with the visitor's
// cookie (see cross_site.h for the whole rule).
// Pure functions of the request's head, for any thread.

#ifndef STROV_ORIGINS_CORS_H_
#define STROV_ORIGINS_CORS_H_

#include <string>
#include <string_view>

#include "http/request.h"
#include "origins/cross_site.h"

namespace strov {

// The header lines ("Name: value\r\n" each) every reply to `head` carries.
// None at all when `allowed` is empty. Otherwise "Vary: Origin" (the reply
// depends on it, for any cache on the way), and when the request's one
// Origin field is a listed origin, the lines that let that origin's page
// read the reply with credentials, its ETag and Retry-After included; when
// only "*" admits it (any origin, "null" included), the same with
// "Access-Control-Allow-Origin: *" and no Allow-Credentials. A malformed
// value, several Origin fields, or "null" without "*" get no more than Vary.
std::string cors_reply_fields(const RequestHead& head, const AllowedOrigins& allowed);

// What an OPTIONS to an API path gets.
enum class Preflight {
  not_a_preflight,  // no Origin, or no origin is allowed: the usual 404
  allowed,          // 204, with preflight_reply_fields() after cors_reply_fields: a listed origin, or any under "*"
  refused,          // 403, as for a cross-site write
};
Preflight judge_preflight(const RequestHead& head, const AllowedOrigins& allowed);

// The methods and request headers an allowed page may use, and for how long
// the browser may keep this answer.
std::string_view preflight_reply_fields();

}  // namespace strov

#endif  // STROV_ORIGINS_CORS_H_
