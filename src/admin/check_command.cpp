/*
 * Walks the data directory and collects one line of text for each thing found wrong, then prints
 * the lines or a single ok line with counts. check_data_dir runs three passes that append to the
 * same report: the accounts file, the entries beside it, and the world files. The accounts loaded
 * by the first pass are handed to the last one, which matches each world to its account. When they
 * did not load, worlds are still checked for their content but not for their owner, and none is
 * counted.
 */
#include "admin/check_command.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "accounts/credentials.h"
#include "accounts/password_hash.h"
#include "accounts/user_store.h"
#include "admin/shown_text.h"
#include "files/file_read.h"
#include "json/json_check.h"
#include "os/log.h"
#include "text/utf8.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view world_suffix = ".json";
constexpr std::string_view temporary_suffix = ".tmp";
constexpr std::string_view orphan_marker = ".json.orphan-";

// The names in `dir`, sorted; none when it cannot be listed (`error` says why).
std::vector<std::string> sorted_entry_names(const fs::path& dir, std::error_code& error) {
  std::vector<std::string> names;
  // A bare "users.json" has an empty parent path, which cannot be listed, so it stands for the
  // current directory. If a step fails midway, the names gathered so far are still returned along
  // with the error.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, error), end; !error && it != end;
       it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The accounts when users.json loads; findings about it and its records.
std::optional<UserStore> check_accounts(const fs::path& users_file, std::vector<std::string>& findings) {
  const std::string shown = users_file.filename().string();
  FileRead file = read_whole_file(users_file);
  // A missing file gives an empty store, not nullopt. The difference matters to check_worlds: with
  // an empty store every world lacks an account, while nullopt means the accounts are unknown and
  // that test is skipped.
  if (file.error == std::errc::no_such_file_or_directory) return UserStore{};
  if (file.error) {
    findings.push_back(shown + ": cannot be read: " + os_error_text(file.error));
    return std::nullopt;
  }
  std::optional<UserStore> accounts = accounts_of_users_file(file.bytes);
  if (!accounts) {
    findings.push_back(shown +
                       ": not one JSON object of names to password records; the server would set it aside and start "
                       "with no accounts");
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (const auto& [name, record] : *accounts) names.push_back(name);
  // Sorted so that findings come out by name, whatever order the store iterates in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name_problem(name)) {
      findings.push_back(shown + ": account \"" + shown_name(name) +
                         "\": a name signup cannot make, so nobody can log in to it");
    }
    // Tested apart from the name, so one account can give two findings.
    if (!is_usable_record(accounts->at(name))) {
      findings.push_back(shown + ": account \"" + shown_name(name) +
                         "\": a password record the server cannot check, so nobody can log in to it");
    }
  }
  return accounts;
}

void check_top_level(const fs::path& users_file, bool server_running, std::vector<std::string>& findings) {
  const std::string users_name = users_file.filename().string();
  // For "users.json" this is "users.json.unusable-", and whatever follows the dash is accepted.
  const std::string unusable_prefix = users_name + ".unusable-";
  std::error_code error;
  for (const std::string& name : sorted_entry_names(users_file.parent_path(), error)) {
    if (name.starts_with(unusable_prefix)) {
      findings.push_back(shown_name(name) +
                         ": an accounts file the server set aside as unusable; repair it and move it back");
    } else if (name.ends_with(temporary_suffix) && !server_running) {
      findings.push_back(shown_name(name) + ": leftover temporary file of an interrupted save");
    }
  }
  // Comes after the loop because a listing that broke off may still have given names worth
  // reporting.
  if (error) findings.push_back(".: cannot be listed: " + os_error_text(error));
}

// Whether `user` has an account: in `accounts`, or, while a server runs, in
// users.json as it is now (read again once, into `newer`).
bool has_account(const AdminDir& dir, const UserStore& accounts, const std::string& user, bool server_running,
                 std::optional<UserStore>& newer) {
  if (find_user(accounts, user) != nullptr) return true;
  if (!server_running) return false;
  // The second read happens at most once per check, at the first world whose account is not in the
  // first store. A file that fails to load this time is kept as an empty store, so it is not read
  // again for the next world.
  if (!newer) {
    // Findings of the second read are dropped, since the first read has already reported on this
    // file.
    std::vector<std::string> ignored;
    newer = check_accounts(dir.users_file, ignored).value_or(UserStore{});
  }
  return find_user(*newer, user) != nullptr;
}

void check_worlds(const AdminDir& dir, const std::optional<UserStore>& accounts, bool server_running,
                  CheckReport& report) {
  std::optional<UserStore> newer;
  std::error_code error;
  const std::vector<std::string> names = sorted_entry_names(dir.worlds_dir, error);
  // A directory that was never made (no server has started here) holds no world.
  if (error == std::errc::no_such_file_or_directory) return;
  const std::string shown_dir = dir.worlds_dir.filename().string() + "/";
  if (error) {
    report.findings.push_back(shown_dir + ": cannot be listed: " + os_error_text(error));
    return;
  }
  for (const std::string& name : names) {
    const std::string shown = shown_dir + shown_name(name);
    // The kinds of name are told apart in a fixed order: temporary, orphan, then world. An orphan
    // such as "ann.json.orphan-1" does not end in ".json", so it must be recognised before the
    // suffix test calls it no world file.
    if (name.ends_with(temporary_suffix)) {
      if (!server_running) report.findings.push_back(shown + ": leftover temporary file of an interrupted save");
      continue;
    }
    // The marker must have a name before it: ".json.orphan-1" has it at position 0 and falls
    // through to "not a world file".
    if (const std::size_t marker = name.find(orphan_marker); marker != std::string::npos && marker > 0) {
      report.findings.push_back(shown + ": a world that had no account, set aside when " +
                                shown_name(name.substr(0, marker)) +
                                " signed up; the new account started without it: keep or remove it");
      continue;
    }
    // The size test catches a file called just ".json", which would otherwise give an empty user
    // name.
    if (!name.ends_with(world_suffix) || name.size() == world_suffix.size()) {
      report.findings.push_back(shown + ": not a world file");
      continue;
    }
    // "ann.json" has 8 characters and the suffix 5, so the first 3, "ann", are the user.
    const std::string user = name.substr(0, name.size() - world_suffix.size());
    // The name rule is tested before the look-up, so a world under a name that breaks it is
    // reported even if the accounts file holds that name.
    if (accounts && (name_problem(user) || !has_account(dir, *accounts, user, server_running, newer))) {
      report.findings.push_back(shown + ": a world with no account; the next signup of that name sets it aside");
      continue;
    }
    FileRead world = read_whole_file(dir.worlds_dir / name);
    if (world.error == std::errc::no_such_file_or_directory && server_running) continue;
    if (world.error) {
      report.findings.push_back(shown + ": cannot be read: " + os_error_text(world.error));
      continue;
    }
    if (std::string_view problem = world_document_problem(world.bytes); !problem.empty()) {
      report.findings.push_back(shown + ": " + std::string(problem));
      continue;
    }
    // Reached only by a world that passed all the tests above. Without loaded accounts its owner
    // was never looked up, so it is not counted.
    if (accounts) ++report.worlds;
  }
}

}  // namespace

std::string_view world_document_problem(std::string_view bytes) {
  // Encoding comes first, so bytes that fail both tests are reported as bad UTF-8.
  if (!is_valid_utf8(bytes)) return "not valid UTF-8";
  if (!is_one_json_value(bytes)) return "not one JSON value";
  return {};
}

// counted(1, "world") gives "1 world", and counted(0, "world") gives "0 worlds". The plural is a
// plain "s", so it suits only nouns that take one.
std::string counted(std::size_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

CheckReport check_data_dir(const AdminDir& dir, bool server_running) {
  CheckReport report;
  // The order of these passes is the order of the findings in the output.
  const std::optional<UserStore> accounts = check_accounts(dir.users_file, report.findings);
  if (accounts) report.accounts = accounts->size();
  check_top_level(dir.users_file, server_running, report.findings);
  check_worlds(dir, accounts, server_running, report);
  return report;
}

// The findings go to `out`, while the returned error holds only their number. The counts are
// printed only when there are no findings, so they always describe a directory without any.
AdminResult run_check(const AdminDir& dir, std::ostream& out, bool server_running) {
  const CheckReport report = check_data_dir(dir, server_running);
  for (const std::string& finding : report.findings) out << finding << '\n';
  if (report.findings.empty()) {
    out << "ok: " << counted(report.accounts, "account") << ", " << counted(report.worlds, "world") << '\n';
    return {};
  }
  return {"check: " + counted(report.findings.size(), "problem") + " found"};
}

}  // namespace strov
