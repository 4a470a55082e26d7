/*
 * Builds statement parameters in text or binary form and lays a list of them out as the parallel
 * arrays libpq reads.
 */
#include "pg/param.h"

namespace strov::pg {
namespace {

// PostgreSQL's built-in type OIDs, the same in every database.
constexpr unsigned kByteaOid = 17;
constexpr unsigned kInt8Oid = 20;

}  // namespace

Param text_param(std::string_view value) { return {std::string(value), Format::text, 0, std::nullopt}; }

Param bytes_param(std::string_view value) { return {std::string(value), Format::binary, kByteaOid, std::nullopt}; }

Param borrowed_bytes_param(std::string_view value) {
  // `value` stays empty here; arrays_of checks `borrowed` first, so this is not sent as NULL.
  return {std::nullopt, Format::binary, kByteaOid, value};
}

Param int8_param(std::int64_t value) {
  // Binary int8 is eight bytes, most significant first.
  std::string bytes(8, '\0');
  const auto bits = static_cast<std::uint64_t>(value);
  // The shift falls from 56 to 0: 258 gives six zero bytes, then 1 and 2; -1 gives eight 0xff.
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (56 - 8 * i)) & 0xff);
  return {std::move(bytes), Format::binary, kInt8Oid, std::nullopt};
}

Param null_param() { return {std::nullopt, Format::text, 0, std::nullopt}; }

ParamArrays arrays_of(const std::vector<Param>& params) {
  ParamArrays arrays;
  arrays.types.reserve(params.size());
  arrays.values.reserve(params.size());
  arrays.lengths.reserve(params.size());
  arrays.formats.reserve(params.size());
  for (const Param& param : params) {
    arrays.types.push_back(param.type);
    if (param.borrowed) {
      arrays.values.push_back(param.borrowed->data());
      arrays.lengths.push_back(static_cast<int>(param.borrowed->size()));
    } else {
      // libpq reads text up to its NUL, which std::string's data() provides; the length counts
      // only for binary.
      arrays.values.push_back(param.value ? param.value->data() : nullptr);
      arrays.lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
    }
    arrays.formats.push_back(static_cast<int>(param.format));
  }
  return arrays;
}

}  // namespace strov::pg
