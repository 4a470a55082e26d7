// The arrays libpq takes for a statement's parameters, pointing into the
// parameters themselves: shared by the blocking calls (statement.h) and the
// pipeline (pipeline.h), for the pg library's own use.

#ifndef STROV_PG_PARAM_ARRAYS_H_
#define STROV_PG_PARAM_ARRAYS_H_

#include <vector>

#include "pg/statement.h"

namespace strov::pg {

struct ParamArrays {
  std::vector<unsigned> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// `params` must outlive the arrays.
ParamArrays arrays_of(const std::vector<Param>& params);

}  // namespace strov::pg

#endif  // STROV_PG_PARAM_ARRAYS_H_
