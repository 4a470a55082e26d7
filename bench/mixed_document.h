// A JSON document of realistic mixed content, for benchmarks of what the
// server does with world bodies: nested objects and arrays, short and long
// strings with escapes and non-ASCII text, integers, decimals and literals.

#ifndef STROV_BENCH_MIXED_DOCUMENT_H_
#define STROV_BENCH_MIXED_DOCUMENT_H_

#include <cstddef>
#include <string>

namespace strov::bench {

// One JSON array of entity objects, at least `min_bytes` long and valid
// whatever the size (the last entity closes the array).
inline std::string mixed_document(std::size_t min_bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < min_bytes; ++i) {
    if (i > 0) out += ",\n  ";
    out += "{\"id\": ";
    out += std::to_string(i * 7919 % 1000003);
    out += ", \"name\": \"tile-";
    out += std::to_string(i);
    out += " caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \\\"quoted\\\" \\u00e9\\n\", \"pos\": [";
    out += std::to_string(static_cast<double>(i) * 0.25 - 1000.5);
    out += ", -";
    out += std::to_string(i % 97);
    out += ".125e-3, 1E+2], \"flags\": {\"solid\": true, \"lit\": false, \"owner\": null}, \"tags\": [\"grass\", "
           "\"stone\", \"water\"], \"notes\": \"";
    out.append(40 + i % 60, 'n');
    out += "\"}";
  }
  out += "]";
  return out;
}

}  // namespace strov::bench

#endif  // STROV_BENCH_MIXED_DOCUMENT_H_
