// The account routes: signup, login and logout, as the steps the request
// thread takes around the slow parts. Signup and login are checked here,
// hashed on another thread with copies of what the hash needs, and finished
// here; each step takes exactly the tables it reads or changes and returns a
// plain value. Signup and login get the body already parsed (JSON null when
// it did not parse) and run only after the rate limiter let the attempt
// through.

#ifndef STROV_ACCOUNTS_ACCOUNT_ROUTES_H_
#define STROV_ACCOUNTS_ACCOUNT_ROUTES_H_

#include <boost/beast/http/fields.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "accounts/credentials.h"
#include "accounts/user_store.h"
#include "json/json_reply.h"
#include "sessions/session_table.h"

namespace strov {

// True when neither the store nor a signup still waiting for the accounts
// file (`unsaved`) holds the name.
bool name_is_free(const UserStore& users, const UserStore& unsaved, const std::string& name);

// Signup before its hash: 400 for a name or password that breaks the rules,
// 409 "that name is taken" when the name is not free; otherwise the
// credentials to make the record from.
std::variant<JsonReply, Credentials> check_signup(const boost::json::value& body, const UserStore& users,
                                                  const UserStore& unsaved);

// What a login's hash needs: the credentials and a copy of the record to
// check them against.
struct LoginAttempt {
  Credentials credentials;
  UserRecord record;
  // The record is the stand-in (stand_in_record.h): the name has no account
  // or its record cannot be checked, and the login fails whatever the hash
  // says.
  bool stand_in = false;
};

// Login before its hash: 400 as for signup; otherwise the attempt to check.
// A name the store does not hold (an account whose signup is not yet on disk
// included) and an account whose record cannot be checked (is_usable_record)
// are checked against the stand-in record, so they cost what a wrong password
// costs and end in the same 401.
std::variant<JsonReply, LoginAttempt> check_login(const boost::json::value& body, const UserStore& users);

// The login's hash, on the hashing thread: true when the password matches a
// real account's record. Computes the hash for a stand-in attempt as well.
bool login_password_matches(const LoginAttempt& attempt);

// Opens a session for `name` at `now` (Unix seconds) and answers with
// signed_in_reply. For a signup once the accounts file holds the account,
// and for a login whose password matched.
JsonReply session_opened_reply(SessionTable& sessions, const std::string& name, std::int64_t now,
                               SessionDelivery delivery);

// The reply of a signup or login whose session under `token` is opened,
// wherever it is kept: 200 {"user":name} with the session cookie, or, for a
// client that asked for the token, 200 {"user":name,"token":token} and no
// Set-Cookie at all.
JsonReply signed_in_reply(const std::string& name, const std::string& token, SessionDelivery delivery);

// The answers when a step fails: a name another signup took during the hash,
// a login whose password did not match (or whose record is unusable), and a
// signup whose accounts file write failed (the name stays free, no session).
JsonReply name_taken_reply();
JsonReply wrong_password_reply();
JsonReply storage_hiccup_reply();

// Ends the session the request's token names, if any, and answers with
// logged_out_reply.
JsonReply logout_reply(SessionTable& sessions, const boost::beast::http::fields& headers);

// A logout's reply once its session, if any, has ended: 200 {"ok":true}
// with the cookie-clearing header, except for a request whose token came as
// a bearer token: a token call never touches the cookie, so a page on
// another site that logs its player out cannot clear the visitor's own
// cookie session.
JsonReply logged_out_reply(const boost::beast::http::fields& headers);

}  // namespace strov

#endif  // STROV_ACCOUNTS_ACCOUNT_ROUTES_H_
