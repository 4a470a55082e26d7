/*
 * Checks source files against a table of which folder may include which, and searches for include
 * loops between components. read_include_graph turns a source tree into a map from file to quoted
 * includes, which layer_violations and find_include_cycle each judge on their own. Those two work
 * on names alone and never touch the disk, so a hand-made graph serves as well.
 */
#include "layout/include_rule.h"

#include <fstream>
#include <functional>
#include <set>
#include <string_view>

namespace strov::test {
namespace {

// Folder -> the other folders it may include. main.cpp and admin_main.cpp
// sit at the top, in no folder.
const std::map<std::string, std::set<std::string>>& allowed_includes() {
  static const std::set<std::string> foundations = {"os", "text", "json", "files", "metrics", "pg"};
  // Every folder needs a row, even an empty one, since a missing row is itself reported. Rows
  // leave out the folder's own name because layer_violations allows that separately.
  static const std::map<std::string, std::set<std::string>> table = [] {
    std::map<std::string, std::set<std::string>> t;
    t["os"] = {};
    t["text"] = {};
    t["files"] = {};
    t["metrics"] = {};
    t["pg"] = {"os", "metrics"};
    t["json"] = {"text"};
    t["http"] = foundations;
    t["sessions"] = foundations;
    t["worlds"] = foundations;
    t["accounts"] = foundations;
    t["accounts"].insert("sessions");
    t["server"] = foundations;
    t["server"].insert({"http", "sessions", "accounts", "worlds"});
    t["admin"] = foundations;
    t["admin"].insert({"accounts", "worlds"});
    // The empty name is what folder_of returns for a path without a slash, such as main.cpp.
    t[""] = {"server", "admin"};
    return t;
  }();
  return table;
}

std::string folder_of(std::string_view path) {
  std::size_t slash = path.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// "http/request.h" and "http/request.cpp" are both "http/request".
std::string component_of(std::string_view path) { return std::string(path.substr(0, path.rfind('.'))); }

// The name in `#include "name"`, allowing blanks after '#' and before the
// quote; empty for any other line.
std::string quoted_include(std::string_view line) {
  // Works on `line` by reference, so each step eats what it matched from the front. Includes in
  // angle brackets fail the quote test and give an empty name.
  auto skip_blanks = [&line] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  if (!line.starts_with('#')) return {};
  line.remove_prefix(1);
  skip_blanks();
  if (!line.starts_with("include")) return {};
  line.remove_prefix(7);
  skip_blanks();
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  std::size_t end = line.find('"');
  return end == std::string_view::npos ? std::string() : std::string(line.substr(0, end));
}

}  // namespace

IncludeGraph read_include_graph(const std::filesystem::path& src_root) {
  IncludeGraph graph;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src_root)) {
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
    // Indexing creates the entry even for a file without includes, so its folder is still checked.
    // generic_string keeps '/' as the separator, which folder_of relies on.
    std::vector<std::string>& includes = graph[entry.path().lexically_relative(src_root).generic_string()];
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (std::string name = quoted_include(line); !name.empty()) includes.push_back(name);
    }
  }
  return graph;
}

std::vector<std::string> layer_violations(const IncludeGraph& graph) {
  std::vector<std::string> violations;
  for (const auto& [file, includes] : graph) {
    const std::string folder = folder_of(file);
    auto allowed = allowed_includes().find(folder);
    if (allowed == allowed_includes().end()) {
      violations.push_back(file + " is in a folder with no place among the layers");
      continue;
    }
    for (const std::string& included : includes) {
      const std::string target = folder_of(included);
      if (target != folder && !allowed->second.contains(target)) violations.push_back(file + " includes " + included);
    }
  }
  return violations;
}

std::string find_include_cycle(const IncludeGraph& graph) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [file, includes] : graph) {
    std::set<std::string>& out = edges[component_of(file)];
    for (const std::string& included : includes) {
      if (!graph.contains(included)) continue;  // a header from outside src/
      // A source file including its own header is no edge; otherwise nearly every component would
      // form a loop with itself.
      if (component_of(included) != component_of(file)) out.insert(component_of(included));
    }
  }

  // Depth-first search: meeting a node that is on the current path closes a loop, while a done
  // node was searched without finding one. `unseen` comes first so that marks[] gives it to new
  // nodes.
  enum class Mark { unseen, on_path, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::string cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    marks[node] = Mark::on_path;
    path.push_back(node);
    for (const std::string& next : edges[node]) {
      if (marks[next] == Mark::on_path) {
        // Drops the way into the loop: with the path a, b, c and an edge back to b, the result is
        // "b -> c -> b".
        auto start = std::find(path.begin(), path.end(), next);
        for (auto it = start; it != path.end(); ++it) cycle += *it + " -> ";
        cycle += next;
        return true;
      }
      if (marks[next] == Mark::unseen && visit(next)) return true;
    }
    path.pop_back();
    marks[node] = Mark::done;
    return false;
  };
  for (const auto& [node, out] : edges) {
    if (marks[node] == Mark::unseen && visit(node)) return cycle;
  }
  return {};
}

}  // namespace strov::test
