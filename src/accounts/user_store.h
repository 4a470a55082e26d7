// The account table and its file. Every account the server knows lives in
// memory for the whole run; the accounts file is read once at start-up and
// rewritten whole after each signup, so it always holds every account.
//
// The file is one JSON object mapping user names to password records:
//
//   {
//     "alice": "$argon2id$v=19$...",
//     "bob": "$argon2id$v=19$..."
//   }
//
// Any JSON layout of that shape is read; the layout above is what is written.

#ifndef STROV_ACCOUNTS_USER_STORE_H_
#define STROV_ACCOUNTS_USER_STORE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "files/atomic_file.h"
#include "text/text_table.h"

namespace strov {

// An account's password hash as a PHC string (see password_hash.h).
using UserRecord = std::string;

// User name -> record, compared byte for byte. Names read from the file are
// kept as they stand; names added by signup are already canonical. Iteration
// order is arbitrary and nothing depends on it.
using UserStore = TextTable<UserRecord>;

// The accounts file's content for the accounts of `store` and then those of
// `added` (names `store` does not hold): "{}" when there are none, otherwise
// "{", one line per account (two spaces, name, ": ", record; a comma on all
// but the last), "}", with no line feed after the brace.
std::string users_file_text(const UserStore& store, const UserStore& added = {});

// The accounts in `text` when it is one JSON object whose member values are
// all strings, with optional JSON white space around it; a later duplicate
// name wins. None for anything else (invalid UTF-8 included).
std::optional<UserStore> parse_users_file(std::string_view text);

// The accounts `text` holds as the server reads it at start-up: those of
// parse_users_file, or none at all when `text` holds only JSON white space
// (an empty file included). Nullopt when it is neither: the file is
// unusable.
std::optional<UserStore> accounts_of_users_file(std::string_view text);

// Where an unusable accounts file is moved at start-up, so that the next save
// cannot overwrite the accounts it may still hold: "users.json.unusable-<unix
// seconds>" beside it.
std::filesystem::path unusable_users_file_path(const std::filesystem::path& users_file,
                                               std::int64_t unix_seconds);

// The store held by the accounts file. Never fails: a missing, unreadable or
// unusable file gives an empty store. A file that exists but does not load
// is first moved aside (see above; "-1", "-2", ... appended when the name is
// taken) unless it is readable and holds only white space, and one line is
// logged: "users.json unusable, set aside as <file name>", or, when it
// cannot be moved and stays, "users.json unusable, not set aside: <system
// error>". Nothing else is logged.
UserStore load_users(const std::filesystem::path& users_file);

// The record for exactly `name`, or null.
const UserRecord* find_user(const UserStore& store, std::string_view name);

// Replaces the accounts file with the whole store; the previous file stays
// whole when this fails (see replace_file_atomically).
std::error_code save_users(const UserStore& store, const std::filesystem::path& users_file);

// The accounts file's text as last written, kept by whoever writes the file
// between writes: a batch of signups then costs the lines of its own
// accounts rather than a new text of every account (making it anew takes
// about 60 ms for 100,000 accounts and 0.6 s for a million). Empty until the
// first write makes it.
struct WrittenUsersFile {
  std::string text;
};

// Adds the lines of `accounts` to `text`, which is in the written form (see
// users_file_text), before its closing brace.
void append_users_file_lines(std::string& text, const UserStore& accounts);

// Replaces the accounts file with the accounts of `store` and of `added`
// (names `store` does not hold) and changes neither: a batch of signups is
// written while the store is only read. `written` must be empty or hold the
// text of exactly `store`; afterwards it holds the text of what the file now
// holds. A failure is logged as "users.json write failed: <system error>"
// and returned. When the replacement reports `replaced` with its error (the
// file was renamed into place and the directory sync after it failed), the
// file holds the batch: the caller keeps the batch's accounts, as a restart
// would load them, but must not report them as safely stored.
FileReplacement save_users_with(const UserStore& store, const UserStore& added,
                                const std::filesystem::path& users_file, WrittenUsersFile& written);

// Changes an operator makes to accounts the store holds: the new record, or
// none when the account goes.
using AccountEdits = TextTable<std::optional<UserRecord>>;

// Like save_users_with for a batch that also has `edits` to the store: the
// text is made anew (about 60 ms for 100,000 accounts), as the file's lines
// cannot simply be appended to. Afterwards `written` holds the text the file
// now holds, or is empty (made anew at the next write) when the file was not
// replaced.
FileReplacement save_users_edited(const UserStore& store, const AccountEdits& edits, const UserStore& added,
                                  const std::filesystem::path& users_file, WrittenUsersFile& written);

// Adds an account whose name the store does not hold yet and saves the store.
// When the save fails the account is removed again (unless the file holds it
// already: only the directory sync failed), the failure is logged as
// "users.json write failed: <system error>", and the error is returned.
std::error_code add_user(UserStore& store, const std::filesystem::path& users_file, std::string_view name,
                         UserRecord record);

}  // namespace strov

#endif  // STROV_ACCOUNTS_USER_STORE_H_
