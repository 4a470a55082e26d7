// The data directory as the admin command sees it: where the accounts file
// and the worlds are. The paths are made by the server's own configuration
// code (see admin_main.cpp), so the two programs never disagree about where
// anything lives.

#ifndef STROV_ADMIN_ADMIN_DIR_H_
#define STROV_ADMIN_ADMIN_DIR_H_

#include <filesystem>

#include "worlds/world_store.h"

namespace strov {

struct AdminDir {
  std::filesystem::path users_file;  // "<data>/users.json"
  std::filesystem::path worlds_dir;  // "<data>/worlds"
  WorldStore worlds;                 // names each account's world file
};

// What a subcommand ends with: success, or the one message saying why not.
// A subcommand that changes files changes none of them unless it says so
// in its message.
struct AdminResult {
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

}  // namespace strov

#endif  // STROV_ADMIN_ADMIN_DIR_H_
