#include "sessions/session_cache.h"

namespace strov {

CachedAnswer cached_user(const SessionCache& cache, std::string_view token, SteadyTime now, std::int64_t unix_now) {
  // The end is written before the entry goes (end_cached_session), and read
  // here after it, so a reader never finds the entry without the end it
  // raced with.
  std::optional<CachedAnswer> found = cache.by_token.read(token, [now, unix_now](const CachedSession& entry) {
    if (now - entry.confirmed >= session_trust_period) return CachedAnswer{};
    if (entry.ends_at <= unix_now) return CachedAnswer{true, std::nullopt};
    return CachedAnswer{true, entry.user};
  });
  if (cache.ended.read(token, [](SteadyTime) { return true; })) return {true, std::nullopt};
  return found.value_or(CachedAnswer{});
}

void remember_session(SessionCache& cache, std::string_view token, std::string user, std::int64_t ends_at,
                      SteadyTime sent, SteadyTime now) {
  if (cache.ended.contains(token) || now - sent >= ended_token_memory) return;
  const CachedSession* held = cache.by_token.find(token);
  if (held != nullptr && held->confirmed >= sent) return;  // a later answer is already here
  cache.by_token.insert_or_assign(std::string(token), CachedSession{std::move(user), ends_at, sent});
  cache.confirmations.emplace_back(sent, std::string(token));
}

void forget_session(SessionCache& cache, std::string_view token, SteadyTime sent) {
  const CachedSession* held = cache.by_token.find(token);
  if (held != nullptr && held->confirmed <= sent) cache.by_token.erase(token);
}

void end_cached_session(SessionCache& cache, std::string_view token, SteadyTime now) {
  cache.ended.insert_or_assign(std::string(token), now);
  cache.by_token.erase(token);
  cache.endings.emplace_back(now, std::string(token));
}

std::size_t sweep_session_cache(SessionCache& cache, SteadyTime now, std::size_t at_most) {
  std::size_t removed = 0;
  for (std::size_t step = 0; step < at_most && !cache.confirmations.empty(); ++step) {
    auto& [confirmed, token] = cache.confirmations.front();
    if (now - confirmed < session_trust_period) break;
    const CachedSession* held = cache.by_token.find(token);
    // Only the entry this place was made for: one confirmed again since has a later place.
    if (held != nullptr && held->confirmed == confirmed) {
      cache.by_token.erase(token);
      ++removed;
    }
    cache.confirmations.pop_front();
  }
  for (std::size_t step = 0; step < at_most && !cache.endings.empty(); ++step) {
    auto& [ended_at, token] = cache.endings.front();
    if (now - ended_at < ended_token_memory) break;
    const SteadyTime* held = cache.ended.find(token);
    if (held != nullptr && *held == ended_at) {
      cache.ended.erase(token);
      ++removed;
    }
    cache.endings.pop_front();
  }
  return removed;
}

}  // namespace strov
