// Who gets a slot of the scrape listener when a connection arrives: the rule
// that keeps a few clients from locking the metrics port, apart from the
// sockets it is applied to, so it can be read and tested on its own.

#ifndef STROV_HTTP_SCRAPE_SLOTS_H_
#define STROV_HTTP_SCRAPE_SLOTS_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov {

// One open scrape connection as the rule sees it.
struct ScrapeSlot {
  std::string peer;  // client_key of its remote address
  // Waiting for the first byte of a request: a fresh connection, or a kept
  // one between scrapes.
  bool idle = false;
  // When it entered its current state (idle, reading a request, writing).
  std::chrono::steady_clock::time_point since;
};

struct ScrapeSlotLimits {
  std::size_t slots = 0;     // open connections at most
  std::size_t per_peer = 0;  // of them, from one peer at most
};

struct ScrapeAdmission {
  bool admit = false;
  // When admitted into a full listener: the index in `open` of the slot to
  // close first.
  std::optional<std::size_t> evict;
};

// Whether a new connection from `peer` may open, given the `open` ones:
// - never past the peer's share;
// - into a free slot;
// - else in place of the connection idle the longest;
// - else in place of the connection longest in its state among those of
//   the peer with the most slots, when that peer holds at least two more
//   than the newcomer (so that after the swap it still holds no fewer, and
//   two peers never take a slot back and forth);
// - else not at all.
ScrapeAdmission admit_scrape_connection(const std::vector<ScrapeSlot>& open, std::string_view peer,
                                        ScrapeSlotLimits limits);

}  // namespace strov

#endif  // STROV_HTTP_SCRAPE_SLOTS_H_
