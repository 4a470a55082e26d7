#include "admin/list_command.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>

#include "accounts/credentials.h"
#include "admin/accounts_file.h"

namespace strov {

std::vector<AccountListing> list_accounts(const UserStore& accounts, const WorldStore& worlds) {
  std::vector<AccountListing> listing;
  listing.reserve(accounts.size());
  for (const auto& [name, record] : accounts) {
    AccountListing entry{.user = name, .world_bytes = std::nullopt};
    std::error_code error;
    const std::filesystem::path world = worlds.file_for(name);
    // A name signup cannot make is no safe file name, and no session can have it.
    if (!name_problem(name) && std::filesystem::is_regular_file(world, error)) {
      const std::uintmax_t bytes = std::filesystem::file_size(world, error);
      if (!error) entry.world_bytes = bytes;
    }
    listing.push_back(std::move(entry));
  }
  std::sort(listing.begin(), listing.end(),
            [](const AccountListing& a, const AccountListing& b) { return a.user < b.user; });
  return listing;
}

void write_listing_text(std::ostream& out, const std::vector<AccountListing>& listing) {
  for (const AccountListing& entry : listing) {
    out << entry.user << ' ';
    if (entry.world_bytes) {
      out << *entry.world_bytes;
    } else {
      out << "none";
    }
    out << '\n';
  }
}

void write_listing_json(std::ostream& out, const std::vector<AccountListing>& listing) {
  boost::json::array array;
  array.reserve(listing.size());
  for (const AccountListing& entry : listing) {
    boost::json::object object;
    object["user"] = entry.user;
    if (entry.world_bytes) {
      object["world_bytes"] = *entry.world_bytes;
    } else {
      object["world_bytes"] = nullptr;
    }
    array.push_back(std::move(object));
  }
  out << boost::json::serialize(array) << '\n';
}

AdminResult run_list(const AdminDir& dir, bool json, std::ostream& out) {
  AccountsRead read = read_accounts(dir.users_file);
  if (!read.error.empty()) return {std::move(read.error)};
  const std::vector<AccountListing> listing = list_accounts(read.accounts, dir.worlds);
  if (json) {
    write_listing_json(out, listing);
  } else {
    write_listing_text(out, listing);
  }
  return {};
}

}  // namespace strov
