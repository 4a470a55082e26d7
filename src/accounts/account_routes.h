// The account routes: signup, login and logout. Each takes what its request
// brought and exactly the tables it touches, and returns the reply to send.
// Signup and login get the body already parsed (JSON null when it did not
// parse) and run only after the rate limiter let the attempt through.

#ifndef STROV_ACCOUNTS_ACCOUNT_ROUTES_H_
#define STROV_ACCOUNTS_ACCOUNT_ROUTES_H_

#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>
#include <filesystem>

#include "accounts/user_store.h"
#include "json/json_reply.h"
#include "sessions/session_table.h"

namespace strov {

// Creates the account, saves the accounts file and opens a session: 200
// {"user":name} with the session cookie. 400 for a name or password that
// breaks the rules, 409 "that name is taken", 500 "storage hiccup, try again"
// when the file could not be written (the name stays free, no session).
JsonReply signup_reply(const boost::json::value& body, UserStore& users, const std::filesystem::path& users_file,
                       SessionTable& sessions);

// Checks the password and opens a session: 200 {"user":name} with the
// session cookie. 400 as for signup; 401 "wrong name or password" alike for
// an unknown name, an unusable record and a wrong password.
JsonReply login_reply(const boost::json::value& body, const UserStore& users, SessionTable& sessions);

// Ends the session the cookie names, if any: always 200 {"ok":true} with the
// cookie-clearing header.
JsonReply logout_reply(SessionTable& sessions, const boost::beast::http::fields& headers);

}  // namespace strov

#endif  // STROV_ACCOUNTS_ACCOUNT_ROUTES_H_
