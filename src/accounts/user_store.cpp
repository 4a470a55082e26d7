/*
 * Converts the account table to and from its JSON text and keeps the file in step with memory.
 * Loading tries to move a file it cannot use out of the way, because later saves replace the whole
 * file. Saving builds the full text and hands it to an atomic replacement; the batch savers also
 * carry that text from one write to the next through WrittenUsersFile. After a failed write, the
 * `replaced` flag decides whether memory follows the old content or the new.
 */
#include "accounts/user_store.h"

#include <boost/json/parse.hpp>

#include "files/atomic_file.h"
#include "files/file_read.h"
#include "json/json_reply.h"
#include "os/log.h"
#include "os/wall_clock.h"
#include "text/utf8.h"

namespace strov {
namespace {

bool is_json_white_space_only(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Moves the file aside, never over an earlier set-aside file, and says so
// in one line: an operator must learn that the accounts are not loaded.
void set_aside(const std::filesystem::path& users_file) {
  const FileSetAside aside = set_file_aside(users_file, unusable_users_file_path(users_file, unix_seconds_now()));
  const std::string shown = users_file.filename().string();
  if (aside.moved_to.empty()) {
    write_stderr_line(shown + " unusable, not set aside: " + os_error_text(aside.error));
  } else {
    write_stderr_line(shown + " unusable, set aside as " + aside.moved_to.filename().string());
  }
}

}  // namespace

void append_users_file_lines(std::string& text, const UserStore& accounts) {
  if (accounts.empty()) return;
  std::size_t bytes = 0;
  // Ten bytes of layout per line: two spaces, four quotes, ": ", a comma and a line feed. "alice"
  // with a 118-byte record takes 133. Escaped characters would need more, and the string then
  // simply grows.
  for (const auto& [name, record] : accounts) bytes += name.size() + record.size() + 10;
  if (text.capacity() < text.size() + bytes) {
    // A little room beyond, not double: a million accounts are 117 MB of text.
    text.reserve(text.size() + bytes + text.size() / 16);
  }
  if (text == "{}") {
    text = "{\n";
  } else {
    // Cutting the closing "\n}" leaves the former last line without its end, so the comma it now
    // needs can follow directly.
    text.resize(text.size() - 2);  // "\n}"
    text.append(",\n");
  }
  std::size_t left = accounts.size();
  for (const auto& [name, record] : accounts) {
    text.append("  ");
    append_json_string(text, name);
    text.append(": ");
    append_json_string(text, record);
    text.append(--left > 0 ? ",\n" : "\n");
  }
  text.push_back('}');
}

std::string users_file_text(const UserStore& store, const UserStore& added) {
  std::string text = "{}";
  append_users_file_lines(text, store);
  append_users_file_lines(text, added);
  return text;
}

std::optional<UserStore> parse_users_file(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  boost::json::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;

  UserStore store;
  for (const auto& member : value.get_object()) {
    // One member that is not a string refuses the whole file, rather than loading the rest and
    // losing that entry at the next save.
    if (!member.value().is_string()) return std::nullopt;
    const boost::json::string& record = member.value().get_string();
    store.insert_or_assign(std::string(member.key()), std::string(record.data(), record.size()));
  }
  return store;
}

std::optional<UserStore> accounts_of_users_file(std::string_view text) {
  if (std::optional<UserStore> store = parse_users_file(text)) return store;
  // Tried only after parsing fails, since blank text is not valid JSON but means no accounts.
  if (is_json_white_space_only(text)) return UserStore{};
  return std::nullopt;
}

std::filesystem::path unusable_users_file_path(const std::filesystem::path& users_file,
                                               std::int64_t unix_seconds) {
  std::filesystem::path aside = users_file;
  aside += ".unusable-" + std::to_string(unix_seconds);
  return aside;
}

UserStore load_users(const std::filesystem::path& users_file) {
  FileRead file = read_whole_file(users_file);
  if (!file.error) {
    if (std::optional<UserStore> store = accounts_of_users_file(file.bytes)) return std::move(*store);
  } else if (file.error == std::errc::no_such_file_or_directory) {
    // With no file there is nothing to preserve, so nothing is moved or logged.
    return {};
  }
  // Reached by a file that could not be read and by one that was read but not understood.
  set_aside(users_file);
  return {};
}

const UserRecord* find_user(const UserStore& store, std::string_view name) {
  auto found = store.find(name);
  // Points into the store, so it must not be used after the entry is removed.
  return found == store.end() ? nullptr : &found->second;
}

std::error_code save_users(const UserStore& store, const std::filesystem::path& users_file) {
  return replace_file_atomically(users_file, users_file_text(store), NewFileAccess::owner_only);
}

FileReplacement save_users_with(const UserStore& store, const UserStore& added,
                                const std::filesystem::path& users_file, WrittenUsersFile& written) {
  // Even an empty store has the text "{}", so empty text can only mean that none is remembered.
  if (written.text.empty()) written.text = users_file_text(store);
  const std::size_t store_text_size = written.text.size();
  append_users_file_lines(written.text, added);
  const FileReplacement replacement = replace_file_reporting(users_file, written.text, NewFileAccess::owner_only);
  if (replacement.error) {
    // When the file was replaced despite the error, the text keeps the batch, because the file
    // holds it too.
    if (!replacement.replaced) {
      // Back to the text of the store alone, which the file still holds.
      if (store.empty()) {
        written.text = "{}";
      } else {
        // Undoes the append without rebuilding. A store text of 14 bytes ends in "\n}" at bytes 12
        // and 13, which the append overwrote with ",\n"; cutting to 12 and adding "\n}" restores
        // it. "{}" has no such ending, hence the separate case above.
        written.text.resize(store_text_size - 2);
        written.text.append("\n}");
      }
    }
    write_stderr_line("users.json write failed: " + os_error_text(replacement.error));
  }
  return replacement;
}

FileReplacement save_users_edited(const UserStore& store, const AccountEdits& edits, const UserStore& added,
                                  const std::filesystem::path& users_file, WrittenUsersFile& written) {
  // Edits go into a copy, so `store` is unchanged whether or not the write succeeds. An edit for a
  // name the store lacks has no effect.
  UserStore kept;
  kept.reserve(store.size());
  for (const auto& [name, record] : store) {
    auto edit = edits.find(name);
    if (edit == edits.end()) {
      kept.emplace(name, record);
    } else if (edit->second) {
      kept.emplace(name, *edit->second);
    }
  }
  written.text = users_file_text(kept, added);
  const FileReplacement replacement = replace_file_reporting(users_file, written.text, NewFileAccess::owner_only);
  if (replacement.error) {
    // The text already has the edits but the file does not; clearing it makes the next
    // save_users_with start again from its store.
    if (!replacement.replaced) written.text.clear();
    write_stderr_line("users.json write failed: " + os_error_text(replacement.error));
  }
  return replacement;
}

std::error_code add_user(UserStore& store, const std::filesystem::path& users_file, std::string_view name,
                         UserRecord record) {
  auto [added, inserted] = store.emplace(std::string(name), std::move(record));
  const FileReplacement replacement =
      replace_file_reporting(users_file, users_file_text(store), NewFileAccess::owner_only);
  if (replacement.error) {
    // Erases only an entry this call inserted, and only if the file lacks it; otherwise memory
    // would lose an account that a restart would load.
    if (inserted && !replacement.replaced) store.erase(added);
    write_stderr_line("users.json write failed: " + os_error_text(replacement.error));
  }
  return replacement.error;
}

}  // namespace strov
