/*
 * Counts attempts per key in memory by clock minute, sweeping stale entries only after the current
 * attempt is counted.
 */
#include "sessions/rate_limiter.h"

#include <limits>

namespace strov {

bool admit_attempt(RateLimiter& limiter, std::string_view key, std::int64_t unix_seconds) {
  const auto window = static_cast<std::uint64_t>(unix_seconds < 0 ? 0 : unix_seconds / window_seconds);

  TextTable<RateEntry>& entries = limiter.entries;
  auto found = entries.find(key);
  // Starts at 0 because the increment below makes it 1.
  if (found == entries.end()) found = entries.emplace(std::string(key), RateEntry{window, 0}).first;
  RateEntry& entry = found->second;
  if (entry.window == window) {
    // Stops at the maximum: wrapping to 0 would admit the client again.
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) ++entry.count;
  } else {
    entry = RateEntry{window, 1};
  }
  const std::uint32_t count = entry.count;

  if (entries.size() > rate_sweep_threshold && limiter.swept_window != window) {
    std::erase_if(entries, [window](const auto& item) { return item.second.window != window; });
    limiter.swept_window = window;
  }
  return count <= attempts_per_window;
}

}  // namespace strov
