#include "accounts/account_routes.h"

namespace strov {

bool name_is_free(const UserStore& users, const UserStore& unsaved, const std::string& name) {
  return find_user(users, name) == nullptr && find_user(unsaved, name) == nullptr;
}

std::variant<JsonReply, Credentials> check_signup(const boost::json::value& body, const UserStore& users,
                                                  const UserStore& unsaved) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  if (!name_is_free(users, unsaved, credentials.name)) return name_taken_reply();
  return credentials;
}

std::variant<JsonReply, LoginAttempt> check_login(const boost::json::value& body, const UserStore& users) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  const UserRecord* record = find_user(users, credentials.name);
  if (record == nullptr) return wrong_password_reply();
  return LoginAttempt{std::move(credentials), *record};
}

JsonReply session_opened_reply(SessionTable& sessions, const std::string& name) {
  JsonReply reply;
  reply.extra_header = ReplyHeader{"Set-Cookie", start_session(sessions, name)};
  reply.body.insert_or_assign("user", name);
  return reply;
}

JsonReply name_taken_reply() { return error_reply(409, "that name is taken"); }
JsonReply wrong_password_reply() { return error_reply(401, "wrong name or password"); }
JsonReply storage_hiccup_reply() { return error_reply(500, "storage hiccup, try again"); }

JsonReply logout_reply(SessionTable& sessions, const boost::beast::http::fields& headers) {
  JsonReply reply;
  reply.extra_header = ReplyHeader{"Set-Cookie", std::string(end_session(sessions, headers))};
  reply.body.insert_or_assign("ok", true);
  return reply;
}

}  // namespace strov
