/*
 * Reads a name, a password and the wanted session delivery out of a JSON body, then judges the
 * first two against the length and character rules. Reading never fails: a body of the wrong shape
 * yields empty text and cookie delivery, and the checks run afterwards on what was read.
 */
#include "accounts/credentials.h"

#include <algorithm>

#include "text/unicode_text.h"

namespace strov {
namespace {

// The view points into `body`, so it must be copied before the body goes away.
std::string_view string_member(const boost::json::value& body, std::string_view name) {
  const boost::json::object* object = body.if_object();
  if (object == nullptr) return {};
  const boost::json::value* member = object->if_contains(name);
  if (member == nullptr || !member->is_string()) return {};
  const boost::json::string& text = member->get_string();
  return std::string_view(text.data(), text.size());
}

// This tests single bytes, so a multi-byte UTF-8 character is refused.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

// For example, " Ada " becomes "ada".
std::string canonical_name(std::string_view typed) { return to_lower_full(trim_white_space(typed)); }

Credentials read_credentials(const boost::json::value& body) {
  return Credentials{
      .name = canonical_name(string_member(body, "user")),
      .password = std::string(string_member(body, "pass")),
      .delivery = delivery_asked(body),
  };
}

SessionDelivery delivery_asked(const boost::json::value& body) {
  const boost::json::object* object = body.if_object();
  if (object == nullptr) return SessionDelivery::cookie;
  const boost::json::value* member = object->if_contains("token");
  // Only the JSON value true counts; 1 or "true" leaves the cookie.
  const bool asked = member != nullptr && member->is_bool() && member->get_bool();
  return asked ? SessionDelivery::body : SessionDelivery::cookie;
}

// Expects a canonical name: "Ada" as typed fails on its capital.
std::optional<std::string_view> name_problem(std::string_view name) {
  if (name.size() < min_name_bytes || name.size() > max_name_bytes) return bad_name_message;
  if (!std::all_of(name.begin(), name.end(), is_name_character)) return bad_name_message;
  return std::nullopt;
}

std::optional<std::string_view> credentials_problem(const Credentials& credentials) {
  if (std::optional<std::string_view> problem = name_problem(credentials.name)) return problem;
  // The length is in bytes, with surrounding spaces counted.
  const std::size_t password_bytes = credentials.password.size();
  if (password_bytes < min_password_bytes || password_bytes > max_password_bytes) return bad_password_message;
  return std::nullopt;
}

}  // namespace strov
