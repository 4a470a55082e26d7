// The include rule of src/: which folder may include which, and no include
// cycle between components (a header and its source file count as one).

#ifndef STROV_TESTS_LAYOUT_INCLUDE_RULE_H_
#define STROV_TESTS_LAYOUT_INCLUDE_RULE_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace strov::test {

// Each file, named relative to src/ ("http/request.h"), with the quoted
// includes it names, as written.
using IncludeGraph = std::map<std::string, std::vector<std::string>>;

// Every .h and .cpp under `src_root`.
IncludeGraph read_include_graph(const std::filesystem::path& src_root);

// One line per include that the layer table does not allow, such as
// "worlds/world_store.cpp includes server/config.h", and per file in a
// folder the table does not know.
std::vector<std::string> layer_violations(const IncludeGraph& graph);

// The components of one include cycle in order, the first repeated at the
// end ("http/request -> http/http_connection -> http/request"); empty when
// there is none.
std::string find_include_cycle(const IncludeGraph& graph);

}  // namespace strov::test

#endif  // STROV_TESTS_LAYOUT_INCLUDE_RULE_H_
