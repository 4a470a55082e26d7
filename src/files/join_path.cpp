/*
 * Joins two paths with operator/, under which an absolute component replaces the directory.
 */
#include "files/join_path.h"

namespace strov {

std::filesystem::path join_path(std::string_view dir, std::string_view component) {
  return std::filesystem::path(dir) / std::filesystem::path(component);
}

}  // namespace strov
