/*
 * Decides from a snapshot of the open slots and closes nothing itself; the result only names the
 * index to evict.
 */
#include "http/scrape_slots.h"

#include <algorithm>
#include <map>

namespace strov {

ScrapeAdmission admit_scrape_connection(const std::vector<ScrapeSlot>& open, std::string_view peer,
                                        ScrapeSlotLimits limits) {
  // The keys are views into the strings of `open`, which outlives this map.
  std::map<std::string_view, std::size_t> held;  // peer -> its slots
  for (const ScrapeSlot& slot : open) ++held[slot.peer];
  const auto own = held.find(peer);
  const std::size_t newcomer_holds = own == held.end() ? 0 : own->second;
  if (newcomer_holds >= limits.per_peer) return {};
  if (open.size() < limits.slots) return {.admit = true, .evict = std::nullopt};

  std::optional<std::size_t> longest_idle;
  for (std::size_t i = 0; i < open.size(); ++i) {
    // The strict comparison keeps the lowest index when two slots have the same time.
    if (open[i].idle && (!longest_idle || open[i].since < open[*longest_idle].since)) longest_idle = i;
  }
  if (longest_idle) return {.admit = true, .evict = longest_idle};

  std::size_t most = 0;
  for (const auto& [name, count] : held) most = std::max(most, count);
  // With the newcomer at 1 and the fullest peer at 3, a swap leaves 2 each; at 1 against 2 it
  // would merely reverse them, so it is refused.
  if (most < newcomer_holds + 2) return {};
  std::optional<std::size_t> oldest;
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (held[open[i].peer] == most && (!oldest || open[i].since < open[*oldest].since)) oldest = i;
  }
  return {.admit = true, .evict = oldest};
}

}  // namespace strov
