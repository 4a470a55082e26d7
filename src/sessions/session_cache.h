// What one server remembers of the sessions kept in the database, so that
// a request needs no query when the database confirmed its session less
// than a second ago. A session ended elsewhere (a logout on another server,
// an account deleted or given a new password) is therefore refused here
// within a second of its end: an entry is trusted only for one second from
// the moment its query was sent, and a lost link makes every entry run out
// rather than outlive it.
//
// A session this server opened is remembered at once (confirmed when its
// insert was sent); one it ended is remembered as ended, so neither a query
// sent before the end nor an entry can bring it back here. A logout's token
// is held as ended while its delete is out; afterwards only a token that
// named a session (it was cached, a lookup for it was out, or the delete
// removed its row) stays remembered, so logouts with made-up tokens leave
// nothing behind. What stays is bounded by the sessions ended in the last
// minute, each of which took a login.
//
// Changed by the request thread alone; any thread may ask cached_user at
// the same time (the thread that read a request finds its user there when
// the cache knows it). Times are the steady clock's, sessions' ends too (the
// time the database said was left, from when its query was sent), so no
// wall clock, this server's least of all, decides here what has ended.

#ifndef STROV_SESSIONS_SESSION_CACHE_H_
#define STROV_SESSIONS_SESSION_CACHE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/sharded_text_table.h"

namespace strov {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a confirmation is trusted: the longest a session ended on
// another server may still be taken here.
inline constexpr std::chrono::seconds session_trust_period{1};
// How long a token this server ended is kept as ended: longer than any
// query sent before the end can take to come back (a statement times out
// after 5 s), after which the database alone answers for it.
inline constexpr std::chrono::seconds ended_token_memory{60};

struct CachedSession {
  std::string user;
  SteadyTime ends;
  SteadyTime confirmed;      // when the query that found it (or the insert) was sent
};

struct EndedToken {
  SteadyTime kept_since{};              // when it was known to have named a session (if `kept`)
  std::uint32_t deletes_in_flight = 0;  // logouts of it whose delete is still out
  bool kept = false;                    // remembered for ended_token_memory once no delete is out
};

struct SessionCache {
  ShardedTextTable<CachedSession> by_token;
  ShardedTextTable<EndedToken> ended;  // tokens this server ended or is ending
  // Both tables' entries in the order they were made, for the sweep; an
  // entry made again later is swept by its later place.
  std::deque<std::pair<SteadyTime, std::string>> confirmations;
  std::deque<std::pair<SteadyTime, std::string>> endings;
};

// The cache's answer for a token: known (a user, or none when this server
// ended the session or it has run out by `now`), or unknown, when only
// the database can tell.
struct CachedAnswer {
  bool known = false;
  std::optional<std::string> user;
};

// From any thread. A token being ended meanwhile is known as ended or not
// known at all, never as signed in.
CachedAnswer cached_user(const SessionCache& cache, std::string_view token, SteadyTime now);

// A session found (or inserted) by a query sent at `sent`. Ignored when this
// server ended the token, or when the query was sent so long ago that an end
// since may already have been forgotten.
void remember_session(SessionCache& cache, std::string_view token, std::string user, SteadyTime ends,
                      SteadyTime sent, SteadyTime now);

// The query sent at `sent` found no live session: whatever was cached for the
// token is older, so it goes.
void forget_session(SessionCache& cache, std::string_view token, SteadyTime sent);

// This server ended the session (logout): refused here from now on, and
// remembered for ended_token_memory.
void end_cached_session(SessionCache& cache, std::string_view token, SteadyTime now);

// This server ended every session of `user` but the one of token `kept`, if
// any (a password change, a sign-out everywhere, a deleted account): each
// of them this cache holds is refused here from now on, as after a logout.
// Sessions of the user that this cache does not hold are the database's to
// refuse.
void end_cached_user_sessions(SessionCache& cache, std::string_view user, std::optional<std::string_view> kept,
                              SteadyTime now);

// A logout's delete of `token` is sent: refused here from now on. Returns
// whether the cache held the token's session (so it named one).
bool begin_ending(SessionCache& cache, std::string_view token);

// The delete begun by begin_ending came back (or never ran). `named_session`:
// the token is known to have named a session, so it stays remembered as
// ended; otherwise it is forgotten once no other delete of it is out.
void finish_ending(SessionCache& cache, std::string_view token, bool named_session, SteadyTime now);

// Drops entries past their trust period and endings past their memory, at
// most `at_most` of each, and returns how many went.
std::size_t sweep_session_cache(SessionCache& cache, SteadyTime now, std::size_t at_most = 1024);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_CACHE_H_
