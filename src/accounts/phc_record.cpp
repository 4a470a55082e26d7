/*
 * Splits a PHC string at its dollar signs and walks the fields left to right with one index, which
 * steps past the version and parameter fields only when they are present. The server's own costs
 * are filled in first and overwritten by whatever the text names. A break in the grammar at any
 * step gives nullopt, so a caller never sees a half-filled record.
 */
#include "accounts/phc_record.h"

#include <limits>
#include <utility>
#include <vector>

#include "accounts/base64.h"
#include "accounts/password_settings.h"
#include "text/ascii_text.h"

namespace strov {
namespace {

std::optional<argon2_type> read_variant(std::string_view id) {
  if (id == "argon2d") return Argon2_d;
  if (id == "argon2i") return Argon2_i;
  if (id == "argon2id") return Argon2_id;
  return std::nullopt;
}

// Digits only, no sign and no leading zero, so each number has one spelling.
std::optional<std::uint32_t> read_decimal(std::string_view text) {
  // "0" itself passes; "007" and empty text do not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `value` is at most 4294967295 before the next multiplication
    // and the 64-bit sum cannot wrap however long the text is. "4294967296" is refused at its last
    // digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// May leave `record` partly changed when it returns false; parse_phc_record then drops the whole
// record.
bool read_parameters(std::string_view field, PhcRecord& record) {
  bool seen_m = false, seen_t = false, seen_p = false, seen_keyid = false, seen_data = false;
  for (std::string_view piece : split_at(field, ',')) {
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value = piece.substr(equals + 1);

    auto take_number = [&](bool& seen, std::uint32_t& out) {
      // A repeated name is refused even when both values are the same.
      if (seen) return false;
      seen = true;
      const std::optional<std::uint32_t> number = read_decimal(value);
      if (!number) return false;
      out = *number;
      return true;
    };
    auto take_bytes = [&](bool& seen, std::string& out) {
      if (seen) return false;
      seen = true;
      std::optional<std::string> bytes = decode_base64(value);
      if (!bytes) return false;
      out = std::move(*bytes);
      return true;
    };

    // Stays false for a name that matches no branch, which is how unknown names are refused.
    bool ok = false;
    if (name == "m") {
      ok = take_number(seen_m, record.memory_kib);
    } else if (name == "t") {
      ok = take_number(seen_t, record.passes);
    } else if (name == "p") {
      ok = take_number(seen_p, record.lanes);
    } else if (name == "keyid") {
      ok = take_bytes(seen_keyid, record.key_id);
    } else if (name == "data") {
      ok = take_bytes(seen_data, record.associated_data);
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<PhcRecord> parse_phc_record(std::string_view text) {
  if (text.empty() || text[0] != '$') return std::nullopt;
  const std::vector<std::string_view> fields = split_at(text.substr(1), '$');

  PhcRecord record;
  const std::optional<argon2_type> variant = read_variant(fields[0]);
  if (!variant) return std::nullopt;
  record.variant = *variant;
  record.version = password_argon2_version;
  record.memory_kib = password_memory_kib;
  record.passes = password_passes;
  record.lanes = password_lanes;

  std::size_t next = 1;
  // The "v" value is the library's version number written in decimal.
  if (next < fields.size() && fields[next].starts_with("v=")) {
    const std::string_view version = fields[next].substr(2);
    if (version == "16") {
      record.version = ARGON2_VERSION_10;
    } else if (version == "19") {
      record.version = ARGON2_VERSION_13;
    } else {
      return std::nullopt;
    }
    ++next;
  }
  // An "=" is what tells a parameter list from a salt, so without a list a salt field holding "="
  // is read as parameters.
  if (next < fields.size() && fields[next].find('=') != std::string_view::npos) {
    if (!read_parameters(fields[next], record)) return std::nullopt;
    ++next;
  }
  // Exactly salt and hash must remain. "$argon2id$v=19$m=19456,t=2,p=1$salt$hash" has five fields
  // and arrives here with `next` at 3. With the version after the parameters, `next` stops at 2,
  // three fields remain and the record is refused. `next` never passes the field count, so the
  // unsigned subtraction cannot wrap.
  if (fields.size() - next != 2) return std::nullopt;

  std::optional<std::string> salt = decode_base64(fields[next]);
  std::optional<std::string> hash = decode_base64(fields[next + 1]);
  if (!salt || !hash) return std::nullopt;
  record.salt = std::move(*salt);
  record.hash = std::move(*hash);
  return record;
}

}  // namespace strov
