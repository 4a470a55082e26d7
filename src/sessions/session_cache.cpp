#include "sessions/session_cache.h"

namespace strov {

CachedAnswer cached_user(const SessionCache& cache, std::string_view token, SteadyTime now, std::int64_t unix_now) {
  if (cache.ended.contains(token)) return {true, std::nullopt};
  auto entry = cache.by_token.find(token);
  if (entry == cache.by_token.end() || now - entry->second.confirmed >= session_trust_period) return {};
  if (entry->second.ends_at <= unix_now) return {true, std::nullopt};
  return {true, entry->second.user};
}

void remember_session(SessionCache& cache, std::string_view token, std::string user, std::int64_t ends_at,
                      SteadyTime sent, SteadyTime now) {
  if (cache.ended.contains(token) || now - sent >= ended_token_memory) return;
  auto [entry, added] = cache.by_token.try_emplace(std::string(token));
  if (!added && entry->second.confirmed >= sent) return;  // a later answer is already here
  entry->second = CachedSession{std::move(user), ends_at, sent};
  cache.confirmations.emplace_back(sent, entry->first);
}

void forget_session(SessionCache& cache, std::string_view token, SteadyTime sent) {
  auto entry = cache.by_token.find(token);
  if (entry != cache.by_token.end() && entry->second.confirmed <= sent) cache.by_token.erase(entry);
}

void end_cached_session(SessionCache& cache, std::string_view token, SteadyTime now) {
  if (auto entry = cache.by_token.find(token); entry != cache.by_token.end()) cache.by_token.erase(entry);
  auto [entry, added] = cache.ended.insert_or_assign(std::string(token), now);
  cache.endings.emplace_back(now, entry->first);
}

std::size_t sweep_session_cache(SessionCache& cache, SteadyTime now, std::size_t at_most) {
  std::size_t removed = 0;
  for (std::size_t step = 0; step < at_most && !cache.confirmations.empty(); ++step) {
    auto& [confirmed, token] = cache.confirmations.front();
    if (now - confirmed < session_trust_period) break;
    auto entry = cache.by_token.find(token);
    // Only the entry this place was made for: one confirmed again since has a later place.
    if (entry != cache.by_token.end() && entry->second.confirmed == confirmed) {
      cache.by_token.erase(entry);
      ++removed;
    }
    cache.confirmations.pop_front();
  }
  for (std::size_t step = 0; step < at_most && !cache.endings.empty(); ++step) {
    auto& [ended_at, token] = cache.endings.front();
    if (now - ended_at < ended_token_memory) break;
    auto entry = cache.ended.find(token);
    if (entry != cache.ended.end() && entry->second == ended_at) {
      cache.ended.erase(entry);
      ++removed;
    }
    cache.endings.pop_front();
  }
  return removed;
}

}  // namespace strov
