// The preamble's cross-site check. A page on another site can make its
// visitor's browser post a form or send a script's write here, with the
// visitor's cookie; the browser names the page's origin in Origin and, in
// newer browsers, says "cross-site" in Sec-Fetch-Site. Such a write is
// refused from its head alone: before its body is read (no 100 Continue, no
// share of the buffer budget) and before it counts against the signup and
// login allowance, whose count a foreign page could otherwise use up.
// Clients that send neither field (games, scripts, other servers) are never
// refused.

#ifndef STROV_ORIGINS_CROSS_SITE_H_
#define STROV_ORIGINS_CROSS_SITE_H_

#include <optional>
#include <vector>

#include "http/client_address.h"
#include "http/request.h"
#include "origins/origin.h"

namespace strov {

// STROV_ALLOWED_ORIGINS: origins whose writes are taken as the server's own,
// for a proxy that passes on another Host than the one browsers use, or a
// page on another origin of the same site.
using AllowedOrigins = std::vector<Origin>;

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
bool refuses_cross_site(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies);

}  // namespace strov

#endif  // STROV_ORIGINS_CROSS_SITE_H_
