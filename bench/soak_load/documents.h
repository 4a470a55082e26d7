// The worlds the soak saves: mixed-content JSON (bench/mixed_document.h) of
// a few exact sizes from 1 KiB to 4 MiB, each tagged with who saved it and
// when, so that a GET that returned another user's or an older document
// cannot pass for the right one.

#ifndef STROV_BENCH_SOAK_LOAD_DOCUMENTS_H_
#define STROV_BENCH_SOAK_LOAD_DOCUMENTS_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace soak {

inline constexpr std::size_t max_world_bytes = 4 * 1024 * 1024;
inline constexpr std::array<std::size_t, 5> world_sizes = {1024, 16 * 1024, 128 * 1024, 1024 * 1024, max_world_bytes};

// One JSON array per size of world_sizes, a little shorter than it.
struct Documents {
  std::array<std::string, world_sizes.size()> arrays;
};

Documents make_documents();

// {"tag":"<tag>","data":[...]<spaces>} of exactly world_sizes[size_index] +
// `extra` bytes; `tag` is at most 40 bytes of [a-z0-9-].
std::string world_document(const Documents& documents, std::size_t size_index, std::string_view tag,
                           std::size_t extra = 0);

// The same bytes without the closing brace: never valid JSON, and so is every
// prefix of it.
std::string cut_short(std::string document);

}  // namespace soak

#endif  // STROV_BENCH_SOAK_LOAD_DOCUMENTS_H_
