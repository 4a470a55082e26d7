/*
 * Judges a request from its head alone, in two stages. refuses_cross_site applies the cookie rule
 * to a POST or PUT; judge_cross_site looks again only at what that refused, first for a session
 * cookie, then at its origins. Both stages parse each Origin field and compare it with own_origin,
 * which is built from Host and the forwarded scheme.
 */
#include "origins/cross_site.h"

#include <algorithm>
#include <string_view>

#include "exchange/request_context.h"
#include "sessions/session_token.h"
#include "text/ascii_text.h"

namespace strov {
namespace {

namespace http = boost::beast::http;

// The value of the request's only field `name`; none when it has none or
// several.
template <typename Name>
std::optional<std::string_view> only_field(const RequestHead& head, Name name) {
  auto [first, last] = head.header.equal_range(name);
  // The empty range is tested first, because std::next must not step past the end.
  if (first == last || std::next(first) != last) return std::nullopt;
  return trim_ows(first->value());
}

std::string_view forwarded_scheme(const RequestHead& head, const TrustedProxies& proxies) {
  // Without this test any client could choose the scheme of its own origin by sending the field
  // itself.
  if (!from_trusted_proxy(head, proxies)) return "http";
  std::optional<std::string_view> proto = only_field(head, "X-Forwarded-Proto");
  if (proto && iequals_ascii(*proto, "https")) return "https";
  return "http";
}

bool marked_cross_site(const RequestHead& head) {
  auto [first, last] = head.header.equal_range(http::field::sec_fetch_site);
  // One matching field among several is enough; with no such field the range is empty and the
  // answer is false.
  return std::any_of(first, last, [](const auto& field) { return iequals_ascii(trim_ows(field.value()), "cross-site"); });
}

// Every Origin field (one at least) names the request's own origin, a
// listed one, or, under "*", any origin or "null".
bool admitted_for_tokens(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies) {
  auto [first, last] = head.header.equal_range(http::field::origin);
  if (first == last) return false;
  const std::optional<Origin> own = own_origin(head, proxies);
  for (auto field = first; field != last; ++field) {
    const std::string_view text = trim_ows(field->value());
    const std::optional<Origin> origin = parse_origin(text);
    if (!origin) {
      if (allowed.any_for_tokens && text == "null") continue;
      return false;
    }
    // Without a usable Host, `own` is empty and equals no parsed origin, so only "*" or the list
    // can admit the field.
    if (!(allowed.any_for_tokens || origin == own || allowed.lists(*origin))) return false;
  }
  return true;
}

}  // namespace

std::optional<Origin> own_origin(const RequestHead& head, const TrustedProxies& proxies) {
  std::optional<std::string_view> host = only_field(head, http::field::host);
  if (!host) return std::nullopt;
  return origin_of_host(forwarded_scheme(head, proxies), *host);
}

bool refuses_cross_site(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies) {
  const http::verb method = head.header.method();
  if (method != http::verb::post && method != http::verb::put) return false;
  if (marked_cross_site(head)) return true;
  auto [first, last] = head.header.equal_range(http::field::origin);
  if (first == last) return false;
  const std::optional<Origin> own = own_origin(head, proxies);
  for (auto field = first; field != last; ++field) {
    const std::optional<Origin> origin = parse_origin(trim_ows(field->value()));
    if (!origin) return true;
    if (origin == own) continue;
    if (!allowed.lists(*origin)) return true;
  }
  return false;
}

CrossSite judge_cross_site(const RequestHead& head, const AllowedOrigins& allowed, const TrustedProxies& proxies) {
  if (!refuses_cross_site(head, allowed, proxies)) return CrossSite::passes;
  const std::optional<SessionToken> token = read_session_token(head.header);
  // This has to come before the origins are consulted: `token` is set for either carrier, so under
  // "*" a cookie request would otherwise end as a bearer_call.
  if (token && token->carried_by == TokenCarrier::cookie) return CrossSite::refused;
  if (!admitted_for_tokens(head, allowed, proxies)) return CrossSite::refused;
  return token ? CrossSite::bearer_call : CrossSite::tokenless_call;
}

}  // namespace strov
