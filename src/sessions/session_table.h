// Sessions: an opaque random token handed to the client in the session cookie
// and remembered here, in memory only, with the user it signs in. A token is
// valid until its logout or the end of the process; there is no expiry and no
// limit per user.

#ifndef STROV_SESSIONS_SESSION_TABLE_H_
#define STROV_SESSIONS_SESSION_TABLE_H_

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "os/random_bytes.h"
#include "text/text_table.h"

namespace strov {

// Token (64 lower-case hex digits) -> canonical user name. Tokens compare as
// exact bytes, so a token in upper case or with a character added is unknown.
using SessionTable = TextTable<std::string>;

inline constexpr std::size_t session_token_length = 64;

// The bytes as lower-case hex, high nibble first, in order.
std::string session_token_text(const RandomBytes32& bytes);

// The user whose session the request's cookie names, or none. Only the table
// is consulted.
std::optional<std::string> current_user(const boost::beast::http::fields& headers, const SessionTable& sessions);

// Opens a session for `user` under a fresh token and returns the Set-Cookie
// value that carries it. Earlier sessions of the same user stay valid.
std::string start_session(SessionTable& sessions, std::string_view user);

// Forgets the session the request's cookie names, if the table holds it, and
// returns the Set-Cookie value that clears the cookie, in every case.
std::string_view end_session(SessionTable& sessions, const boost::beast::http::fields& headers);

}  // namespace strov

#endif  // STROV_SESSIONS_SESSION_TABLE_H_
