/*
 * Reports the accounts of a data directory with the size of each one's world. run_list reads the
 * accounts file, list_accounts joins it with the world files into sorted entries, and one of the
 * two writers prints them. The files are only read, and a world whose size can't be found is
 * listed as having none.
 */
#include "admin/list_command.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include "accounts/credentials.h"
#include "admin/accounts_file.h"
#include "admin/shown_text.h"

namespace strov {

std::vector<ListedAccount> list_accounts(const UserStore& accounts, const WorldStore& worlds) {
  std::vector<ListedAccount> listing;
  listing.reserve(accounts.size());
  for (const auto& [name, record] : accounts) {
    ListedAccount entry{.user = name, .world_bytes = std::nullopt};
    std::error_code error;
    const std::filesystem::path world = worlds.file_for(name);
    // A name signup cannot make is no safe file name, and no session can have it.
    if (!name_problem(name) && std::filesystem::is_regular_file(world, error)) {
      // The file can disappear between the two calls; file_size then sets `error` and the entry
      // keeps no size.
      const std::uintmax_t bytes = std::filesystem::file_size(world, error);
      if (!error) entry.world_bytes = bytes;
    }
    listing.push_back(std::move(entry));
  }
  std::sort(listing.begin(), listing.end(),
            [](const ListedAccount& a, const ListedAccount& b) { return a.user < b.user; });
  return listing;
}

void write_listing_text(std::ostream& out, const std::vector<ListedAccount>& listing) {
  for (const ListedAccount& entry : listing) {
    out << shown_name(entry.user) << ' ';
    // Tests whether there is a size, not its value: an empty world file is listed as 0, not as
    // "none".
    if (entry.world_bytes) {
      out << *entry.world_bytes;
    } else {
      out << "none";
    }
    out << '\n';
  }
}

void write_listing_json(std::ostream& out, const std::vector<ListedAccount>& listing) {
  std::string text = "[";
  for (const ListedAccount& entry : listing) {
    // Text longer than the opening bracket already holds an entry, so every entry but the first
    // gets a comma before it; no accounts at all gives "[]".
    if (text.size() > 1) text.push_back(',');
    text += "{\"user\":";
    append_ascii_json_string(text, entry.user);
    text += ",\"world_bytes\":";
    text += entry.world_bytes ? std::to_string(*entry.world_bytes) : "null";
    text.push_back('}');
  }
  text += "]\n";
  out << text;
}

AdminResult run_list(const AdminDir& dir, bool json, std::ostream& out) {
  AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return {std::move(read.error)};
  const std::vector<ListedAccount> listing = list_accounts(read.accounts, dir.worlds);
  if (json) {
    write_listing_json(out, listing);
  } else {
    write_listing_text(out, listing);
  }
  return {};
}

}  // namespace strov
