/*
 * Opens, looks up and ends the sessions held in memory. open_session stores the token in by_token
 * first, because ends and by_user hold only views of the key stored there. Each removal, whether
 * by logout, the per-user limit, an account-wide end or expiry, goes through forget, which undoes
 * this in reverse. current_user reads by_token alone and compares the end time itself, so its
 * answer does not depend on when end_expired_sessions last ran.
 */
#include "sessions/session_table.h"

#include <algorithm>
#include <limits>

namespace strov {
namespace {

// Gives back buckets after many removals: 16384 of them are rehashed once fewer than 2048 entries
// remain, while a table of 1024 or fewer is left alone.
template <typename Table>
void shrink_if_mostly_empty(Table& table) {
  constexpr std::size_t small_enough = 1024;
  if (table.bucket_count() > small_enough && table.bucket_count() / 8 > table.size()) table.rehash(0);
}

// Removes the session under `token` (a key by_token holds) from all three
// views. Its token's views go before the key they view.
void forget(SessionTable& sessions, std::string_view token) {
  // The table's own key, not the caller's text, since the other views point at it. The token must
  // be present: the result of find is dereferenced unchecked.
  const std::string_view key = sessions.by_token.key_of(token);
  const Session& session = *sessions.by_token.find(key);
  // Several sessions may end in the same second, so the stored iterator picks out this one's
  // entry.
  sessions.ends.erase(session.end_entry);
  auto user = sessions.by_user.find(session.user);
  std::vector<std::string_view>& tokens = user->second;
  // Comparing addresses is enough, as each held view points at the one stored key.
  std::erase_if(tokens, [&key](std::string_view held) { return held.data() == key.data(); });
  if (tokens.empty()) sessions.by_user.erase(user);
  sessions.by_token.erase(key);
}

std::int64_t end_of_session_opened_at(std::int64_t now) {
  constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
  // Near the top of the range the sum would overflow, so the end stays at the largest value
  // instead.
  return now > latest - session_lifetime_seconds ? latest : now + session_lifetime_seconds;
}

}  // namespace

std::string session_token_text(const RandomBytes32& bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    // The byte 0xa7 gives 'a' (10) and then '7'.
    token.push_back(hex[byte >> 4]);
    token.push_back(hex[byte & 0xf]);
  }
  return token;
}

std::optional<std::string> current_user(const boost::beast::http::fields& headers, const SessionTable& sessions,
                                        std::int64_t now) {
  std::optional<SessionToken> token = read_session_token(headers);
  if (!token) return std::nullopt;
  // The outer optional is empty for an unknown token, the inner one for a session that has ended;
  // both become no user.
  std::optional<std::optional<std::string>> user = sessions.by_token.read(
      token->text, [now](const Session& session) -> std::optional<std::string> {
        if (now >= session.ends_at) return std::nullopt;
        return session.user;
      });
  return user ? std::move(*user) : std::nullopt;
}

std::string start_session(SessionTable& sessions, std::string_view user, std::int64_t now) {
  return session_cookie_value(open_session(sessions, user, now));
}

std::string open_session(SessionTable& sessions, std::string_view user, std::int64_t now) {
  std::string token = session_token_text(random_bytes_32());
  // Two equal tokens from 32 random bytes do not happen; were it to, the new
  // session takes the token over, as the one it names is then guessable.
  if (sessions.by_token.contains(token)) forget(sessions, token);
  // Room is made before the insert: 64 held become 63, then 64 again with the new one. Tokens are
  // appended, so the front is the oldest.
  if (auto held = sessions.by_user.find(user);
      held != sessions.by_user.end() && held->second.size() >= sessions_per_user) {
    forget(sessions, held->second.front());
  }

  const std::int64_t ends_at = end_of_session_opened_at(now);
  Session& opened = sessions.by_token.insert_or_assign(token, Session{std::string(user), ends_at, {}});
  const std::string_view key = sessions.by_token.key_of(token);
  // Readers never look at it, so it is set after the insert, without the lock.
  opened.end_entry = sessions.ends.emplace(ends_at, key);
  auto held = sessions.by_user.find(user);
  if (held == sessions.by_user.end()) held = sessions.by_user.emplace(std::string(user), std::vector<std::string_view>{}).first;
  held->second.push_back(key);
  return token;
}

std::string_view end_session(SessionTable& sessions, const boost::beast::http::fields& headers) {
  if (std::optional<SessionToken> token = read_session_token(headers)) {
    // forget needs a token the table holds, and the request may name any.
    if (sessions.by_token.contains(token->text)) forget(sessions, token->text);
  }
  return clearing_session_cookie;
}

std::size_t end_user_sessions(SessionTable& sessions, std::string_view user, std::optional<std::string_view> kept) {
  auto held = sessions.by_user.find(user);
  if (held == sessions.by_user.end()) return 0;
  // forget removes the user's entry with its last token, so the tokens are
  // copied first.
  const std::vector<std::string> tokens(held->second.begin(), held->second.end());
  std::size_t ended = 0;
  for (const std::string& token : tokens) {
    if (kept && token == *kept) continue;
    forget(sessions, token);
    ++ended;
  }
  return ended;
}

std::size_t end_expired_sessions(SessionTable& sessions, std::int64_t now, std::size_t at_most) {
  std::size_t ended = 0;
  // Entries are sorted by end, so the first one still running stops the sweep. An end equal to
  // `now` counts as over, as in current_user.
  while (ended < at_most && !sessions.ends.empty() && sessions.ends.begin()->first <= now) {
    forget(sessions, sessions.ends.begin()->second);
    ++ended;
  }
  if (ended > 0) {
    sessions.by_token.shrink_if_mostly_empty();
    shrink_if_mostly_empty(sessions.by_user);
  }
  return ended;
}

}  // namespace strov
