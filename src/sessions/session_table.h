// Sessions: an opaque random token handed to the client in the session cookie
// and remembered here, in memory only, with the user it signs in. A session
// ends at its logout, 30 days after it opened (the cookie's own Max-Age), when
// its user opens a 65th, or when the process ends. So the table holds at most
// 64 sessions per account.
//
// Every operation takes the wall-clock time from its caller (Unix seconds),
// so tests can move it. The request thread alone changes the table; any
// thread may ask current_user at the same time (the thread that read a
// request finds its user there), and sees each session from the moment
// start_session returns until end_session or an end of it begins.

#ifndef STROV_SESSIONS_SESSION_TABLE_H_
#define STROV_SESSIONS_SESSION_TABLE_H_

#include <boost/beast/http/fields.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/random_bytes.h"
#include "sessions/session_cookie.h"
#include "sessions/session_token.h"
#include "text/sharded_text_table.h"
#include "text/text_table.h"

namespace strov {

// How long a session lasts: as long as the browser keeps its cookie, so a
// client never sees the server end a session that its cookie still carries.
inline constexpr std::int64_t session_lifetime_seconds = 30 * 24 * 60 * 60;
static_assert(session_cookie_attributes.find("; Max-Age=2592000;") != std::string_view::npos &&
                  session_lifetime_seconds == 2592000,
              "a session lasts exactly as long as its cookie");

// Sessions one user may hold at once; opening one more ends the oldest.
inline constexpr std::size_t sessions_per_user = 64;

// The index of every session by the second it ends at, oldest end first.
// Its values view the token keys of SessionTable::by_token, whose nodes stay
// where they are until their session ends.
using SessionEnds = std::multimap<std::int64_t, std::string_view>;

struct Session {
  std::string user;               // the canonical user name
  std::int64_t ends_at = 0;       // Unix seconds: from this second on, no user
  SessionEnds::iterator end_entry;  // this session's place in SessionTable::ends; the owner's alone
};

// Three views of the same sessions, kept in step by the functions below
// (nothing else changes them):
struct SessionTable {
  // Token (64 lower-case hex digits) -> session. Tokens compare as exact
  // bytes, so a token in upper case or with a character added is unknown.
  // The one view other threads read.
  ShardedTextTable<Session> by_token;
  SessionEnds ends;
  // User -> its tokens (views of by_token's keys), oldest first; at most
  // sessions_per_user, and no entry for a user without a session.
  TextTable<std::vector<std::string_view>> by_user;

  std::size_t size() const { return by_token.size(); }
  bool empty() const { return by_token.empty(); }
};

// The bytes as lower-case hex, high nibble first, in order.
std::string session_token_text(const RandomBytes32& bytes);

// The user whose session the request's token (read_session_token) names, if that session has not
// ended by `now`. Only the table is consulted. From any thread.
std::optional<std::string> current_user(const boost::beast::http::fields& headers, const SessionTable& sessions,
                                        std::int64_t now);

// Opens a session for `user` under a fresh token, ending at now + 30 days,
// and returns the token. Earlier sessions of the same user stay valid,
// except that its oldest ends when it already holds 64.
std::string open_session(SessionTable& sessions, std::string_view user, std::int64_t now);

// open_session, returning the Set-Cookie value that carries the token.
std::string start_session(SessionTable& sessions, std::string_view user, std::int64_t now);

// Forgets the session the request's token (read_session_token) names, if
// the table holds it, and returns the Set-Cookie value that clears the
// cookie, in every case.
std::string_view end_session(SessionTable& sessions, const boost::beast::http::fields& headers);

// Ends every session of `user` (an account deleted or given a new
// password, or its user signing out everywhere) except the one of token
// `kept`, if any (the user's own, when they changed the password), and
// returns how many ended.
std::size_t end_user_sessions(SessionTable& sessions, std::string_view user,
                              std::optional<std::string_view> kept = std::nullopt);

// Sessions one sweep frees at most (about half a millisecond of work): after
// the clock steps far ahead, a large backlog is spread over several events.
inline constexpr std::size_t sessions_swept_per_call = 1024;

// Forgets the sessions that have ended by `now`, soonest end first, at most
// `at_most` of them, and returns how many. The request thread calls it before
// each event it handles: a call that finds nothing to remove looks at one
// entry, and each session is removed once, so the cost is spread over the
// requests at the rate sessions were opened. A session not yet removed is
// still refused by current_user.
std::size_t end_expired_sessions(SessionTable& sessions, std::int64_t now,
                                 std::size_t at_most = sessions_swept_per_call);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_TABLE_H_
