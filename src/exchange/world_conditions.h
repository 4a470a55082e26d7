// A world request's If-Match and If-None-Match, read from its head once, on
// whichever thread reads the request, into plain values the world routes
// weigh.

#ifndef STROV_EXCHANGE_WORLD_CONDITIONS_H_
#define STROV_EXCHANGE_WORLD_CONDITIONS_H_

#include "http/request.h"
#include "worlds/world_version.h"

namespace strov {

// Every field of each name counts, joined as one list; a name with no field
// gives none. Costs nothing beyond two lookups for a request with neither.
WorldConditions world_conditions(const RequestHead& head);

}  // namespace strov

#endif  // STROV_EXCHANGE_WORLD_CONDITIONS_H_
