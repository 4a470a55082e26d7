#include "layout/include_rule.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace strov::test {

// A folder is the path of a file up to its name, so "storage/files" and
// "storage/database" are two rooms. main.cpp, admin_main.cpp and start-up
// sit at the top, in no folder ("").
const FolderGraph& allowed_includes() {
  static const FolderGraph table = [] {
    const std::set<std::string> foundations = {"os", "text", "json", "files", "metrics", "pg"};
    const std::set<std::string> features = {"sessions", "accounts", "worlds"};
    // What every room of the server stands on: the foundations, the HTTP
    // layer and the features.
    std::set<std::string> base = foundations;
    base.insert("http");
    base.insert(features.begin(), features.end());
    auto on_base = [&base](std::initializer_list<std::string> rooms) {
      std::set<std::string> allowed = base;
      allowed.insert(rooms);
      return allowed;
    };

    FolderGraph t;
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
    // A request's preamble and reply sending, and the pools: below every
    // engine, which uses them.
    t["exchange"] = base;
    t["pools"] = base;
    // The browser rules: pure functions of a request's head.
    t["origins"] = on_base({"exchange"});
    // The seam, and the engines on it; neither engine knows the other.
    t["storage"] = base;
    t["storage/files"] = on_base({"storage", "pools", "exchange"});
    t["storage/database"] = on_base({"storage", "pools", "exchange"});
    // The control socket changes the file engine's tables.
    t["control"] = on_base({"storage", "storage/files", "pools"});
    // The spine sees stored state only through the seam.
    t["server"] = on_base({"storage", "origins", "exchange"});
    t["admin"] = foundations;
    t["admin"].insert({"accounts", "worlds"});
    // The top, which wires the rooms together, may include every folder.
    std::set<std::string> every_folder;
    for (const auto& entry : t) every_folder.insert(entry.first);
    t[""] = every_folder;
    return t;
  }();
  return table;
}

namespace {

std::string folder_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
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

std::string find_cycle(const FolderGraph& edges) {
  enum class Mark { unseen, on_path, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::string cycle;
  std::function<bool(const std::string&)> visit = [&](const std::string& node) {
    marks[node] = Mark::on_path;
    path.push_back(node);
    if (auto out = edges.find(node); out != edges.end()) {
      for (const std::string& next : out->second) {
        if (marks[next] == Mark::on_path) {
          auto start = std::find(path.begin(), path.end(), next);
          for (auto it = start; it != path.end(); ++it) cycle += *it + " -> ";
          cycle += next;
          return true;
        }
        if (marks[next] == Mark::unseen && visit(next)) return true;
      }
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

std::string find_include_cycle(const IncludeGraph& graph) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [file, includes] : graph) {
    std::set<std::string>& out = edges[component_of(file)];
    for (const std::string& included : includes) {
      if (!graph.contains(included)) continue;  // a header from outside src/
      if (component_of(included) != component_of(file)) out.insert(component_of(included));
    }
  }
  return find_cycle(edges);
}

std::string find_folder_cycle(const IncludeGraph& graph) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [file, includes] : graph) {
    std::set<std::string>& out = edges[folder_of(file)];
    for (const std::string& included : includes) {
      if (!graph.contains(included)) continue;
      if (folder_of(included) != folder_of(file)) out.insert(folder_of(included));
    }
  }
  return find_cycle(edges);
}

}  // namespace strov::test
