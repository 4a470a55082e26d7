#include "sessions/rate_limiter.h"

#include <limits>

namespace strov {

bool admit_attempt(RateLimiter& limiter, std::string_view key, std::int64_t unix_seconds) {
  const auto window = static_cast<std::uint64_t>(unix_seconds < 0 ? 0 : unix_seconds / window_seconds);

  auto found = limiter.find(key);
  if (found == limiter.end()) found = limiter.emplace(std::string(key), RateEntry{window, 0}).first;
  RateEntry& entry = found->second;
  if (entry.window == window) {
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) ++entry.count;
  } else {
    entry = RateEntry{window, 1};
  }
  const std::uint32_t count = entry.count;

  if (limiter.size() > rate_sweep_threshold) {
    std::erase_if(limiter, [window](const auto& item) { return item.second.window != window; });
  }
  return count <= attempts_per_window;
}

}  // namespace strov
