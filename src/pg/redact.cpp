#include "pg/redact.h"

#include <cctype>

namespace strov::pg {
namespace {

constexpr std::string_view kHidden = "***";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Where the value of a `password` key starting at `i` begins (after the key,
// blanks, '=' and blanks), or npos when no such key starts there.
std::size_t password_value_at(std::string_view text, std::size_t i) {
  constexpr std::string_view key = "password";
  if (i + key.size() > text.size() || !equals_ignoring_case(text.substr(i, key.size()), key)) return std::string_view::npos;
  // A key stands alone: "oldpassword=" is not it.
  if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_')) return std::string_view::npos;
  std::size_t j = i + key.size();
  while (j < text.size() && is_blank(text[j])) ++j;
  if (j >= text.size() || text[j] != '=') return std::string_view::npos;
  ++j;
  while (j < text.size() && is_blank(text[j])) ++j;
  return j;
}

// The end of a conninfo value starting at `j`: a quoted one ends after its
// closing quote (or at the end of the text), a bare one at a blank.
std::size_t value_end(std::string_view text, std::size_t j) {
  if (j < text.size() && text[j] == '\'') {
    std::size_t k = j + 1;
    while (k < text.size() && text[k] != '\'') k += text[k] == '\\' ? 2 : 1;
    return k < text.size() ? k + 1 : text.size();
  }
  std::size_t k = j;
  while (k < text.size() && !is_blank(text[k]) && text[k] != '\'' && text[k] != '"') ++k;
  return k;
}

// Where the password of a URI's userinfo starting at `i` ("scheme://") lies,
// as [begin, end), or begin == npos when there is none.
std::pair<std::size_t, std::size_t> uri_password_at(std::string_view text, std::size_t i) {
  constexpr std::string_view mark = "://";
  if (text.substr(i, mark.size()) != mark) return {std::string_view::npos, 0};
  const std::size_t start = i + mark.size();
  // The authority ends at the first '/', '?', '#', blank or quote; its
  // userinfo at the last '@' before that.
  std::size_t end = start;
  while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !is_blank(text[end]) &&
         text[end] != '"' && text[end] != '\'')
    ++end;
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return {std::string_view::npos, 0};
  const std::size_t colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return {std::string_view::npos, 0};
  return {start + colon + 1, start + at};
}

void replace_all(std::string& text, std::string_view what) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + kHidden.size())) {
    text.replace(at, what.size(), kHidden);
  }
}

}  // namespace

std::string redact_password(std::string_view text, std::string_view known_password) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t value = password_value_at(text, i); value != std::string_view::npos) {
      out.append(text.substr(i, value - i));
      out.append(kHidden);
      i = value_end(text, value);
      continue;
    }
    if (auto [begin, end] = uri_password_at(text, i); begin != std::string_view::npos) {
      out.append(text.substr(i, begin - i));
      out.append(kHidden);
      i = end;
      continue;
    }
    out.push_back(text[i++]);
  }
  replace_all(out, known_password);
  return out;
}

std::string single_line(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\n' && text[i] != '\r') {
      out.push_back(text[i++]);
      continue;
    }
    while (!out.empty() && is_blank(out.back())) out.pop_back();
    while (i < text.size() && is_blank(text[i])) ++i;
    if (!out.empty() && i < text.size()) out.append("; ");
  }
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  return out;
}

bool mentions_password(std::string_view conninfo) {
  for (std::size_t i = 0; i < conninfo.size(); ++i) {
    if (conninfo.size() - i >= 8 && equals_ignoring_case(conninfo.substr(i, 8), "password")) return true;
    if (uri_password_at(conninfo, i).first != std::string_view::npos) return true;
  }
  return false;
}

bool has_stray_at_sign(std::string_view conninfo) {
  // The two prefixes libpq takes for a URI; anything else is key=value.
  std::string_view rest;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conninfo.starts_with(scheme)) rest = conninfo.substr(scheme.size());
  }
  // libpq's reading: user information up to the first '@' when no '/' comes
  // before it, then the hosts and the path, then the query string.
  const std::size_t split = rest.find_first_of("@/");
  if (split == std::string_view::npos) return false;
  std::string_view after = split < rest.size() && rest[split] == '@' ? rest.substr(split + 1) : rest;
  after = after.substr(0, after.find('?'));
  return after.find('@') != std::string_view::npos;
}

}  // namespace strov::pg
