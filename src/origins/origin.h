// Web origins (scheme, host, port) as browsers name them in the Origin field,
// read into one normal form so that two spellings of the same origin compare
// equal: scheme and host in lower case, an IPv6 literal in its canonical
// text, and a scheme's default port the same as no port.

#ifndef STROV_ORIGINS_ORIGIN_H_
#define STROV_ORIGINS_ORIGIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 literal bracketed, in canonical form
  std::optional<std::uint16_t> port;  // none: the scheme's default (80 for http, 443 for https)

  bool operator==(const Origin&) const = default;
};

// "scheme://host" or "scheme://host:port" and nothing more: no user, path,
// query or white space. The host is a name of letters, digits, "-", "." and
// "_", or a bracketed IPv6 literal without a zone. None for anything else,
// "null" included: it names no origin, and every sandboxed page sends it.
std::optional<Origin> parse_origin(std::string_view text);

// The origin a request was addressed to: its Host field ("host" or
// "host:port", as parse_origin reads them) under `scheme`, which must be
// lower case. None when the field does not parse.
std::optional<Origin> origin_of_host(std::string_view scheme, std::string_view host_field);

// STROV_ALLOWED_ORIGINS, read. A listed origin's pages may read replies with
// their visitor's cookie session (cors.h) and their cookie writes pass the
// cross-site check (cross_site.h); "*" lets a page of any origin make token
// calls, never cookie ones.
struct AllowedOrigins {
  std::vector<Origin> listed;
  bool any_for_tokens = false;  // "*" was one of the entries

  bool empty() const { return listed.empty() && !any_for_tokens; }
  bool lists(const Origin& origin) const;
};

// Comma-separated origins, white space around each allowed, and "*". The
// empty text is the empty list; none when an entry is neither an origin nor
// "*", with that entry.
struct OriginsParse {
  std::optional<AllowedOrigins> origins;
  std::string bad_entry;
};
OriginsParse parse_origin_list(std::string_view text);

}  // namespace strov

#endif  // STROV_ORIGINS_ORIGIN_H_
