// The limit on signup and login attempts: 20 per client in each minute of the
// wall clock. Windows are whole clock minutes, not sliding, so
// a client that used its allowance is let in again at the next minute.

#ifndef STROV_SESSIONS_RATE_LIMITER_H_
#define STROV_SESSIONS_RATE_LIMITER_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "text/text_table.h"

namespace strov {

struct RateEntry {
  std::uint64_t window = 0;  // minutes since the Unix epoch
  std::uint32_t count = 0;   // attempts in that minute, refused ones included
};

inline constexpr std::uint32_t attempts_per_window = 20;
inline constexpr std::int64_t window_seconds = 60;
// Entries of clients that never come back are dropped only once the table
// grows past this many; below it no attempt pays for more than its own entry.
inline constexpr std::size_t rate_sweep_threshold = 10'000;

struct RateLimiter {
  // Client key (see rate_limit_key) -> this minute's count. Signup and login
  // share one entry per key.
  TextTable<RateEntry> entries;
  // The minute of the last sweep. Right after a sweep every entry is of that
  // minute, so a second sweep in it could remove nothing: at most one runs
  // per minute, and no attempt pays for a pass that frees nothing.
  std::optional<std::uint64_t> swept_window;
};

// Counts one attempt from `key` at `unix_seconds` (wall-clock time; a time
// before the epoch counts as 0) and tells whether it may proceed: the first
// 20 in a minute may, every later one in that minute may not. An entry from
// any other minute, later ones included (the clock was set back), starts
// over at 1. When the table then holds more than 10,000 entries and has not
// been swept in this minute, every entry not counted in this minute is
// removed. So the table holds at most 10,000 entries plus the keys seen in
// the current minute, and each attempt costs amortised O(1): a sweep passes
// only over entries that an attempt created or counted since the last one.
bool admit_attempt(RateLimiter& limiter, std::string_view key, std::int64_t unix_seconds);

// Whole seconds from `unix_seconds` until the next minute's window opens,
// 1 to 60: what a refused client is told to wait (Retry-After).
inline std::int64_t seconds_until_next_window(std::int64_t unix_seconds) {
  const std::int64_t into = ((unix_seconds % window_seconds) + window_seconds) % window_seconds;
  return window_seconds - into;
}

}  // namespace strov

#endif  // STROV_SESSIONS_RATE_LIMITER_H_
