// Paths under the data directory are built from its configured text, which
// may be empty (the working directory) or end in a separator.

#ifndef STROV_FILES_JOIN_PATH_H_
#define STROV_FILES_JOIN_PATH_H_

#include <filesystem>
#include <string_view>

namespace strov {

// `dir` joined with one path component; an empty `dir` yields the component
// alone and a trailing separator on `dir` is not doubled.
std::filesystem::path join_path(std::string_view dir, std::string_view component);

}  // namespace strov

#endif  // STROV_FILES_JOIN_PATH_H_
