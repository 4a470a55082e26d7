// The parts of a benchmark argument that lists several values ("8201,8202").

#ifndef STROV_BENCH_COMMA_LIST_H_
#define STROV_BENCH_COMMA_LIST_H_

#include <sstream>
#include <string>
#include <vector>

namespace strov::bench {

inline std::vector<std::string> split_commas(const std::string& list) {
  std::vector<std::string> parts;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
  return parts;
}

}  // namespace strov::bench

#endif  // STROV_BENCH_COMMA_LIST_H_
