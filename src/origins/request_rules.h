// What the preamble checks every request against, whichever the storage and
// whichever thread reads it: fixed at start-up, copied where it is needed.

#ifndef STROV_ORIGINS_REQUEST_RULES_H_
#define STROV_ORIGINS_REQUEST_RULES_H_

#include "http/client_address.h"
#include "origins/cross_site.h"

namespace strov {

struct RequestRules {
  TrustedProxies trusted_proxies;  // whose X-Forwarded-For names the client
  AllowedOrigins allowed_origins;  // whose writes pass the cross-site check (cross_site.h)
};

}  // namespace strov

#endif  // STROV_ORIGINS_REQUEST_RULES_H_
