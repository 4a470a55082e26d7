// A statement's parameters: values passed apart from its text (libpq's
// parameters: nothing a client sends is ever spliced into SQL), and the
// arrays libpq takes for them.

#ifndef STROV_PG_PARAM_H_
#define STROV_PG_PARAM_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov::pg {

// How a value travels: text is PostgreSQL's textual form, binary its wire
// form (for bytea: the bytes themselves, with no escaping to undo).
enum class Format { text = 0, binary = 1 };

struct Param {
  std::optional<std::string> value;  // nullopt is SQL NULL
  Format format = Format::text;
  unsigned type = 0;                 // the type's OID; 0 lets the server infer it
  // When set, the value instead, read where it is: bytes its caller keeps
  // until the statement has run, passed to libpq with no copy made here.
  std::optional<std::string_view> borrowed;
};

// A text value (its type inferred from where it goes), bytes sent as bytea in
// binary form (any byte, NUL included, goes through unchanged), a bigint,
// and NULL.
Param text_param(std::string_view value);
Param bytes_param(std::string_view value);
// As bytes_param, for a large value (a document) that stays in the caller's
// buffer: `value` must outlive the statement it is passed to.
Param borrowed_bytes_param(std::string_view value);
Param int8_param(std::int64_t value);
Param null_param();

// The arrays libpq takes for `params`, pointing into them: `params` must
// outlive the arrays.
struct ParamArrays {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};
ParamArrays arrays_of(const std::vector<Param>& params);

}  // namespace strov::pg

#endif  // STROV_PG_PARAM_H_
