#include "bench/soak_load/documents.h"

#include "bench/mixed_document.h"

namespace soak {

namespace {
// The head ({"tag":"..","data":) takes at most 60 bytes and an entity of the
// mixed document under 400, so this leaves room for both.
constexpr std::size_t head_room = 600;
}  // namespace

Documents make_documents() {
  Documents documents;
  for (std::size_t i = 0; i < world_sizes.size(); ++i) {
    documents.arrays[i] = strov::bench::mixed_document(world_sizes[i] - head_room);
  }
  return documents;
}

std::string world_document(const Documents& documents, std::size_t size_index, std::string_view tag,
                           std::size_t extra) {
  const std::size_t size = world_sizes[size_index] + extra;
  std::string document;
  document.reserve(size);
  document.append("{\"tag\":\"").append(tag).append("\",\"data\":").append(documents.arrays[size_index]);
  document.resize(size - 1, ' ');
  document.push_back('}');
  return document;
}

std::string cut_short(std::string document) {
  document.back() = ' ';
  return document;
}

}  // namespace soak
