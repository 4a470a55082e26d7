// The user name and password a signup or login body carries, and the rules
// both must meet before anything else happens.

#ifndef STROV_ACCOUNTS_CREDENTIALS_H_
#define STROV_ACCOUNTS_CREDENTIALS_H_

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "sessions/session_token.h"

namespace strov {

struct Credentials {
  std::string name;      // trimmed of Unicode white space, then fully lower-cased
  std::string password;  // exactly as sent
  SessionDelivery delivery = SessionDelivery::cookie;  // how a signup or login hands over its session
};

inline constexpr std::string_view bad_name_message = "username: 2-20 chars, a-z 0-9 _ -";
inline constexpr std::string_view bad_password_message = "password: at least 4 characters";

inline constexpr std::size_t min_name_bytes = 2;
inline constexpr std::size_t max_name_bytes = 20;
inline constexpr std::size_t min_password_bytes = 4;
inline constexpr std::size_t max_password_bytes = 100;

// The canonical form of a typed user name: trimmed of Unicode white space,
// then fully lower-cased, so that "  Alice" and "ALICE" are one account.
// Every way in to an account (signup, login, the admin command) goes
// through this.
std::string canonical_name(std::string_view typed);

// The string members "user" and "pass" of `body`; a member that is missing
// or not a string, or a body that is not an object, reads as empty text.
// The name is put in canonical form; the password is never altered. The
// delivery is delivery_asked(body).
Credentials read_credentials(const boost::json::value& body);

// SessionDelivery::body when `body` is an object whose member "token" is
// JSON true; the cookie for anything else (false, a string, no member), so
// a client that asks for nothing new gets exactly the cookie reply.
SessionDelivery delivery_asked(const boost::json::value& body);

// The message of the first rule the credentials break, checked in this
// order: the name is 2 to 20 bytes, the name uses only a-z 0-9 _ -, the
// password is 4 to 100 bytes. None when all hold.
std::optional<std::string_view> credentials_problem(const Credentials& credentials);

// bad_name_message when canonical `name` breaks the name rule (2 to 20 bytes
// of a-z 0-9 _ -), none when it holds. Such a name is also a single plain
// path component: no separator, no dot.
std::optional<std::string_view> name_problem(std::string_view name);

}  // namespace strov

#endif  // STROV_ACCOUNTS_CREDENTIALS_H_
