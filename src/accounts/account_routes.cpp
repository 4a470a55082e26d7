/*
 * Turns a parsed request body into either a refusal or the input of a password hash, and the
 * hash's outcome into a reply. Both check functions return a variant, so the caller has to see
 * which alternative it holds before going on. No state is kept here: the tables come in as
 * arguments.
 */
#include "accounts/account_routes.h"

#include "accounts/password_hash.h"
#include "accounts/stand_in_record.h"

namespace strov {

bool name_is_free(const UserStore& users, const UserStore& unsaved, const std::string& name) {
  return find_user(users, name) == nullptr && find_user(unsaved, name) == nullptr;
}

std::variant<JsonReply, Credentials> check_signup(const boost::json::value& body, const UserStore& users,
                                                  const UserStore& unsaved) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  // Nothing here reserves the name, so a free answer holds only for this moment and can be
  // outdated once the hash is done.
  if (!name_is_free(users, unsaved, credentials.name)) return name_taken_reply();
  return credentials;
}

std::variant<JsonReply, LoginAttempt> check_login(const boost::json::value& body, const UserStore& users) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  const UserRecord* record = find_user(users, credentials.name);
  // Both cases still yield an attempt and not an early 401, because a reply without a hash would
  // come back sooner.
  if (record == nullptr || !is_usable_record(*record)) {
    return LoginAttempt{std::move(credentials), stand_in_record(), true};
  }
  // The record is copied out of the store, so the hashing thread does not depend on an entry that
  // may change meanwhile.
  return LoginAttempt{std::move(credentials), *record, false};
}

bool login_password_matches(const LoginAttempt& attempt) {
  // The hash runs first, whatever the attempt, so both kinds take its time.
  const bool tag_matched = check_password(attempt.credentials.password, attempt.record);
  return tag_matched && !attempt.stand_in;
}

JsonReply session_opened_reply(SessionTable& sessions, const std::string& name, std::int64_t now,
                               SessionDelivery delivery) {
  return signed_in_reply(name, open_session(sessions, name, now), delivery);
}

JsonReply signed_in_reply(const std::string& name, const std::string& token, SessionDelivery delivery) {
  JsonReply reply;
  reply.body.insert_or_assign("user", name);
  // The token travels one way only, in the body or in the cookie.
  if (delivery == SessionDelivery::body) {
    reply.body.insert_or_assign("token", token);
  } else {
    reply.extra_header = ReplyHeader{"Set-Cookie", session_cookie_value(token)};
  }
  return reply;
}

JsonReply name_taken_reply() { return error_reply(409, "that name is taken"); }
JsonReply wrong_password_reply() { return error_reply(401, "wrong name or password"); }
JsonReply storage_hiccup_reply() { return error_reply(500, "storage hiccup, try again"); }

JsonReply logout_reply(SessionTable& sessions, const boost::beast::http::fields& headers) {
  end_session(sessions, headers);
  return logged_out_reply(headers);
}

JsonReply logged_out_reply(const boost::beast::http::fields& headers) {
  JsonReply reply;
  const std::optional<SessionToken> token = read_session_token(headers);
  // This reads the request's headers and not the session table, so it works after the session has
  // ended. A request without a readable token gets the clearing header too.
  if (!token || token->carried_by == TokenCarrier::cookie) {
    reply.extra_header = ReplyHeader{"Set-Cookie", std::string(clearing_session_cookie)};
  }
  reply.body.insert_or_assign("ok", true);
  return reply;
}

}  // namespace strov
