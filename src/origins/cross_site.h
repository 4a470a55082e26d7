// The preamble's cross-site check. A page on another site can make its
// visitor's browser post a form or send a script's write here, with the
// visitor's cookie; the browser names the page's origin in Origin and, in
// newer browsers, says "cross-site" in Sec-Fetch-Site. Such a write is
// refused from its head alone: before its body is read (no 100 Continue, no
// share of the buffer budget) and before it counts against the signup and
// login allowance, whose count a foreign page could otherwise use up.
// Clients that send neither field (games, scripts, other servers) are never
// refused.
//
// Token calls. What the check protects is the visitor's cookie: the one
// credential a browser adds to a request by itself. A request that carries
// no session cookie and makes the server set none holds only what the page
// itself put in it (a bearer token the page got from its own signup or
// login), so a foreign page can forge nothing with it that it could not send
// from anywhere. Such calls pass from a page of any origin the operator
// admits for them: the listed ones, and every origin when the list holds
// "*". The rule, for a POST or PUT:
//
//   today's check passes it (no browser fields, own origin, a listed
//   origin's same-site page)                         -> passes, as before
//   otherwise, it carries the session cookie         -> refused
//   otherwise, its Origin fields (one at least) each name its own origin, a
//   listed one, or any origin ("null" too) under "*" -> a token call:
//       with a bearer token                          -> passes (bearer_call)
//       with no token                                -> tokenless_call: only
//         a signup or login whose body asks for the token may go on (the
//         spine checks that once the body is in); anything else, a logout
//         included (its reply clears the cookie), is refused
//   otherwise                                        -> refused
//
// Why no path gives a cross-site page a cookie session or the use of one:
// - "Carries the session cookie" is read_session_token's own answer, the
//   one every route uses to find the session: a request whose cookie the
//   server would read is a cookie request here, whatever Authorization
//   field a page adds beside it (the cookie wins there too). A request with
//   both from a foreign page is refused.
// - The only replies that set a cookie are a cookie-mode signup or login and
//   a logout without a bearer token. A token call's signup and login must
//   ask for the token ("token": true), whose reply has no Set-Cookie, and a
//   bearer logout's reply has none either; a tokenless logout is refused.
// - "*" never admits a cookie request: it is consulted only once today's
//   check has refused the request, and CORS (cors.h) answers an origin that
//   "*" alone admits with "Access-Control-Allow-Origin: *" and no
//   Allow-Credentials, so a browser hands such a page no reply to a request
//   it sent with the visitor's cookies.
// - A token call that the list admits still counts against the client's
//   signup and login allowance, like the same call from a game: a page on an
//   admitted origin can spend its visitor's allowance, as the operator
//   accepted by admitting it.

#ifndef STROV_ORIGINS_CROSS_SITE_H_
#define STROV_ORIGINS_CROSS_SITE_H_

#include <optional>
#include <vector>

#include "http/client_address.h"
#include "http/request.h"
#include "origins/origin.h"

namespace strov {

// The origin the request was addressed to: its one Host field, under the
// scheme a trusted proxy names in its one X-Forwarded-Proto field ("http" or
// "https", in any case), else "http". None without exactly one Host field
// that parses.
std::optional<Origin> own_origin(const RequestHead& head, const TrustedProxies& proxies);

// Whether the request is a POST or PUT to refuse: a Sec-Fetch-Site field says
// "cross-site" (whatever the allowed origins), or an Origin field holds
// anything but the request's own origin or an allowed one ("null", a list or
// a malformed value included; with several fields, each must pass). Every
// doubt refuses: only a browser sends these fields, and its own page's
// writes always pass.
// This is "today's check" above: the cookie rule, which "*" does not widen.
bool refuses_cross_site(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies);

enum class CrossSite {
  passes,          // the cookie rule lets it through: not judged further
  bearer_call,     // an admitted page's token call with a bearer token
  tokenless_call,  // an admitted page's call with no token at all
  refused,
};

// The whole rule above, from the head alone. GETs and other methods pass.
CrossSite judge_cross_site(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies);

}  // namespace strov

#endif  // STROV_ORIGINS_CROSS_SITE_H_
