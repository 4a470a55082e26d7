// `list`: every account and the size of its world.

#ifndef STROV_ADMIN_LIST_COMMAND_H_
#define STROV_ADMIN_LIST_COMMAND_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "accounts/user_store.h"
#include "admin/admin_dir.h"
#include "worlds/world_store.h"

namespace strov {

struct ListedAccount {
  std::string user;
  std::optional<std::uint64_t> world_bytes;  // none when the account has no world file
};

// One entry per account, sorted by name (byte order). A world counts when
// its file is a regular file (or a link to one), as a load would find it;
// an account whose name breaks the name rule (a hand-edited file) has none.
std::vector<ListedAccount> list_accounts(const UserStore& accounts, const WorldStore& worlds);

// One line per entry: "<user> <bytes>" or "<user> none", the name as
// shown_name writes it.
void write_listing_text(std::ostream& out, const std::vector<ListedAccount>& listing);

// One line: a JSON array of {"user": name, "world_bytes": n or null}, in
// printable ASCII only (see append_ascii_json_string).
void write_listing_json(std::ostream& out, const std::vector<ListedAccount>& listing);

// Reads the accounts file and writes the listing in the form asked for.
AdminResult run_list(const AdminDir& dir, bool json, std::ostream& out);

}  // namespace strov

#endif  // STROV_ADMIN_LIST_COMMAND_H_
