#include "sessions/session_cache.h"

namespace strov {

CachedAnswer cached_user(const SessionCache& cache, std::string_view token, SteadyTime now) {
  // The end is written before the entry goes (end_cached_session), and read
  // here after it, so a reader never finds the entry without the end it
  // raced with.
  std::optional<CachedAnswer> found = cache.by_token.read(token, [now](const CachedSession& entry) {
    if (now - entry.confirmed >= session_trust_period) return CachedAnswer{};
    if (entry.ends <= now) return CachedAnswer{true, std::nullopt};
    return CachedAnswer{true, entry.user};
  });
  if (cache.ended.read(token, [](const EndedToken&) { return true; })) return {true, std::nullopt};
  return found.value_or(CachedAnswer{});
}

void remember_session(SessionCache& cache, std::string_view token, std::string user, SteadyTime ends,
                      SteadyTime sent, SteadyTime now) {
  if (cache.ended.contains(token) || now - sent >= ended_token_memory) return;
  const CachedSession* held = cache.by_token.find(token);
  if (held != nullptr && held->confirmed >= sent) return;  // a later answer is already here
  cache.by_token.insert_or_assign(std::string(token), CachedSession{std::move(user), ends, sent});
  cache.confirmations.emplace_back(sent, std::string(token));
}

void forget_session(SessionCache& cache, std::string_view token, SteadyTime sent) {
  const CachedSession* held = cache.by_token.find(token);
  if (held != nullptr && held->confirmed <= sent) cache.by_token.erase(token);
}

namespace {

// Remembers `entry` of `token` as ended from `now` on, unless it already is.
void keep_ended(SessionCache& cache, std::string_view token, EndedToken& entry, SteadyTime now) {
  if (entry.kept) return;
  entry.kept = true;
  entry.kept_since = now;
  cache.endings.emplace_back(now, std::string(token));
}

}  // namespace

void end_cached_session(SessionCache& cache, std::string_view token, SteadyTime now) {
  const EndedToken* held = cache.ended.find(token);
  EndedToken entry = held != nullptr ? *held : EndedToken{};
  keep_ended(cache, token, entry, now);
  // The end is written before the entry goes (see cached_user).
  cache.ended.insert_or_assign(std::string(token), entry);
  cache.by_token.erase(token);
}

void end_cached_user_sessions(SessionCache& cache, std::string_view user, std::optional<std::string_view> kept,
                              SteadyTime now) {
  // A walk over the cache: rare (each such change took a password or a
  // session), and the cache holds only the last second's sessions.
  std::vector<std::string> tokens;
  cache.by_token.for_each([&](std::string_view token, const CachedSession& entry) {
    if (entry.user == user && !(kept && token == *kept)) tokens.emplace_back(token);
  });
  for (const std::string& token : tokens) end_cached_session(cache, token, now);
}

bool begin_ending(SessionCache& cache, std::string_view token) {
  // The end is written before the entry goes (see cached_user).
  const EndedToken* held = cache.ended.find(token);
  EndedToken entry = held != nullptr ? *held : EndedToken{};
  ++entry.deletes_in_flight;
  cache.ended.insert_or_assign(std::string(token), entry);
  return cache.by_token.erase(token);
}

void finish_ending(SessionCache& cache, std::string_view token, bool named_session, SteadyTime now) {
  const EndedToken* held = cache.ended.find(token);
  if (held == nullptr) return;
  EndedToken entry = *held;
  if (entry.deletes_in_flight > 0) --entry.deletes_in_flight;
  if (named_session) keep_ended(cache, token, entry, now);
  if (!entry.kept && entry.deletes_in_flight == 0) {
    cache.ended.erase(token);
    return;
  }
  cache.ended.insert_or_assign(std::string(token), entry);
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
    const EndedToken* held = cache.ended.find(token);
    if (held != nullptr && held->kept && held->kept_since == ended_at) {
      if (held->deletes_in_flight == 0) {
        cache.ended.erase(token);
        ++removed;
      } else {
        // A later logout's delete is still out: it decides, as for a new token.
        EndedToken entry = *held;
        entry.kept = false;
        cache.ended.insert_or_assign(std::string(token), entry);
      }
    }
    cache.endings.pop_front();
  }
  return removed;
}

}  // namespace strov
