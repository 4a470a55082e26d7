/*
 * Lays parameters out as the four parallel arrays libpq reads, entry i of each describing
 * parameter i, with pointers instead of copied bytes.
 */
#include "pg/param_arrays.h"

namespace strov::pg {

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
      // A null pointer means NULL; an empty string keeps a non-null pointer with length 0.
      arrays.values.push_back(param.value ? param.value->data() : nullptr);
      arrays.lengths.push_back(param.value ? static_cast<int>(param.value->size()) : 0);
    }
    arrays.formats.push_back(static_cast<int>(param.format));
  }
  return arrays;
}

}  // namespace strov::pg
