#include "accounts/account_routes.h"

#include "accounts/credentials.h"
#include "accounts/password_hash.h"

namespace strov {
namespace {

JsonReply session_opened_reply(SessionTable& sessions, const std::string& name) {
  JsonReply reply;
  reply.extra_header = ReplyHeader{"Set-Cookie", start_session(sessions, name)};
  reply.body.insert_or_assign("user", name);
  return reply;
}

}  // namespace

JsonReply signup_reply(const boost::json::value& body, UserStore& users, const std::filesystem::path& users_file,
                       SessionTable& sessions) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  if (find_user(users, credentials.name) != nullptr) return error_reply(409, "that name is taken");

  // The account is on disk before its session exists.
  if (add_user(users, users_file, credentials.name, make_password_record(credentials.password))) {
    return error_reply(500, "storage hiccup, try again");
  }
  return session_opened_reply(sessions, credentials.name);
}

JsonReply login_reply(const boost::json::value& body, const UserStore& users, SessionTable& sessions) {
  Credentials credentials = read_credentials(body);
  if (auto problem = credentials_problem(credentials)) return error_reply(400, *problem);
  const UserRecord* record = find_user(users, credentials.name);
  if (record == nullptr || !check_password(credentials.password, *record)) {
    return error_reply(401, "wrong name or password");
  }
  return session_opened_reply(sessions, credentials.name);
}

JsonReply logout_reply(SessionTable& sessions, const boost::beast::http::fields& headers) {
  JsonReply reply;
  reply.extra_header = ReplyHeader{"Set-Cookie", std::string(end_session(sessions, headers))};
  reply.body.insert_or_assign("ok", true);
  return reply;
}

}  // namespace strov
