// Letting pages on the allowed origins (STROV_ALLOWED_ORIGINS) read the
// API's replies with their visitor's session. A browser hands a script on
// another origin a reply only when the reply names that origin and allows
// credentials; before a write with a JSON body or a precondition it first
// asks with OPTIONS (a preflight). The cookie is SameSite=Lax, so the
// browser sends it on such calls only from a page of the same site (another
// port or subdomain): a page of another site gets replies without a session.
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
// Origin field is an allowed origin, the lines that let that origin's page
// read the reply, its ETag and Retry-After included. "null", a malformed
// value or several Origin fields get no more than Vary.
std::string cors_reply_fields(const RequestHead& head, const AllowedOrigins& allowed);

// What an OPTIONS to an API path gets.
enum class Preflight {
  not_a_preflight,  // no Origin, or no origin is allowed: the usual 404
  allowed,          // 204, with preflight_reply_fields() after cors_reply_fields
  refused,          // 403, as for a cross-site write
};
Preflight judge_preflight(const RequestHead& head, const AllowedOrigins& allowed);

// The methods and request headers an allowed page may use, and for how long
// the browser may keep this answer.
std::string_view preflight_reply_fields();

}  // namespace strov

#endif  // STROV_ORIGINS_CORS_H_
