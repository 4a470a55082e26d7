// The include rule of src/: which folder may include which, no include
// cycle between components (a header and its source file count as one), and
// none between folders.

#ifndef STROV_TESTS_LAYOUT_INCLUDE_RULE_H_
#define STROV_TESTS_LAYOUT_INCLUDE_RULE_H_

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace strov::test {

// Each file, named relative to src/ ("http/request.h"), with the quoted
// includes it names, as written.
using IncludeGraph = std::map<std::string, std::vector<std::string>>;

// Each node with the nodes it points to: folders, or components.
using FolderGraph = std::map<std::string, std::set<std::string>>;

// Every .h and .cpp under `src_root`.
IncludeGraph read_include_graph(const std::filesystem::path& src_root);

// The layer table: each folder ("storage/files"; "" for the files at the
// top) with the other folders it may include.
const FolderGraph& allowed_includes();

// One line per include that the layer table does not allow, such as
// "worlds/world_store.cpp includes server/config.h", and per file in a
// folder the table does not know.
std::vector<std::string> layer_violations(const IncludeGraph& graph);

// The nodes of one cycle in order, the first repeated at the end
// ("a -> b -> a"); empty when there is none.
std::string find_cycle(const FolderGraph& edges);

// A cycle between components ("http/request -> http/http_connection ->
// http/request"), or between folders ("storage -> server -> storage"),
// found by find_cycle; empty when there is none.
std::string find_include_cycle(const IncludeGraph& graph);
std::string find_folder_cycle(const IncludeGraph& graph);

}  // namespace strov::test

#endif  // STROV_TESTS_LAYOUT_INCLUDE_RULE_H_
