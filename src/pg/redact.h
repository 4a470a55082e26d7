// Keeping a database password out of every message the server shows: libpq's
// errors can repeat parts of the connection string they were given.

#ifndef STROV_PG_REDACT_H_
#define STROV_PG_REDACT_H_

#include <string>
#include <string_view>

namespace strov::pg {

// `text` with the value of every `password=...` key (bare, single-quoted with
// backslash escapes, any case, blanks around '=') replaced by "***", the
// password of every URI's userinfo (`scheme://user:secret@`) likewise, and
// every occurrence of `known_password` (when not empty) too, so a message
// that quotes the password in any other way still does not show it.
std::string redact_password(std::string_view text, std::string_view known_password = {});

// `text` as one line, as a log line needs it: each line break with the
// blanks around it becomes "; ", and none is left at the ends.
std::string single_line(std::string_view text);

// Whether `conninfo` holds a password a parse error of it could echo: a
// `password` key anywhere or a URI userinfo with a password.
bool mentions_password(std::string_view conninfo);

// Whether `conninfo` is a URI with an '@' before its query string other than
// the one that ends its user information: libpq splits such a URI at its
// first '@' (or takes a '/' in the password for the path), so the rest of a
// password would become the host, port or database name, which its messages
// repeat. Such a URI is refused unread; its '@' must be written %40.
bool has_stray_at_sign(std::string_view conninfo);

}  // namespace strov::pg

#endif  // STROV_PG_REDACT_H_
