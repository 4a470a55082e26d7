// The saved worlds: one JSON document per account, kept as a file named after
// the user in the data directory's "worlds" directory. No document is held in
// memory; every call goes to the file system, so a document placed or removed
// from outside is seen at the next call. Files may be held open between calls
// (see OpenWorldFiles), but every load stats the path and reads the file it
// names now.

#ifndef STROV_WORLDS_WORLD_STORE_H_
#define STROV_WORLDS_WORLD_STORE_H_

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "files/open_file.h"
#include "worlds/checked_files.h"
#include "worlds/open_world_files.h"
#include "worlds/world_version.h"

namespace strov {

// A stored document as a GET sends it: read into `text`, or, when `file` is
// set, the open file itself, found valid UTF-8, for the kernel to send;
// with its version. When `unchanged`, the client already holds that version
// and neither is set.
struct WorldForReply {
  std::string text;
  std::shared_ptr<const OpenFile> file;
  WorldTag version;
  bool unchanged = false;
};

// The outcome of WorldStore::save: the error, or the document's length in
// bytes when `error` is clear.
struct WorldSave {
  std::error_code error;
  std::uint64_t bytes = 0;
};

// The outcome of WorldStore::set_aside_orphan.
struct OrphanSetAside {
  std::error_code error;
  std::filesystem::path moved_to;  // where the world went; empty when there was none
};

// User names reach the store only after the account name rule has made them
// a single plain path component (a-z, 0-9, "_", "-"; no dot), so the store
// adds no check or escaping of its own and no name can reach another file.
struct WorldStore {
  std::string data_dir;  // as configured; the path is rebuilt from it on every call
  // Files known valid, with their versions, shared by every copy; none:
  // each load checks, and reads a file it would send whole for its version.
  std::shared_ptr<CheckedFiles> checked = nullptr;
  // Files kept open between loads, shared by every copy; none: each load
  // opens the file and closes it after.
  std::shared_ptr<OpenWorldFiles> open_files = nullptr;

  // "<data_dir>/worlds/<user>.json".
  std::filesystem::path file_for(std::string_view user) const;

  // The stored document exactly as saved (possibly empty), or none when it
  // cannot be had for any reason: missing, unreadable, a directory, or not
  // valid UTF-8. Nothing is logged.
  std::optional<std::string> load(std::string_view user) const;

  // Like load, for a reply: a document of fewer than `in_memory_below` bytes
  // is read into memory; a larger one stays an open file, read through once
  // for its check unless `checked` knows it. A file that changes while it is
  // checked is read into memory instead, like load.
  //
  // The version comes from the bytes, read for the reply or the check
  // anyway; once a file has settled it is recorded with the file held open
  // for the user (or in `checked`), so an unchanged document is not read
  // again for it. When `client_holds` names the version (If-None-Match),
  // the answer is `unchanged`, read from nothing when the version is known.
  std::optional<WorldForReply> load_for_reply(std::string_view user, std::uint64_t in_memory_below,
                                              const TagList* client_holds = nullptr) const;

  // The version of the stored document, as load_for_reply would give it;
  // none when load would give none. Reads the document through (never whole
  // into memory) unless its version is known.
  std::optional<WorldTag> stored_version(std::string_view user) const;

  // The size (and version, if recorded) of the user's document as the file
  // held open for it last showed; none when none is held. A hint for how to
  // send it, never its truth: load_for_reply still looks at the file.
  std::optional<HeldWorldHint> held_hint(std::string_view user) const;

  // Replaces the user's document with `document`, byte for byte, and returns
  // its length. The new bytes reach stable storage before the old ones are
  // replaced, so a failure (logged as "world write failed for <user>: <system
  // error>") or a crash leaves the previous document whole. The temporary
  // file this writes is "<user>.json.tmp", which no user name can ever load.
  // One failure leaves the new document in place: the sync of the directory
  // after the rename; it is still a failure, since the rename may not
  // survive a crash. Once the rename is done, the old file is no longer held
  // in `open_files`.
  // The worlds directory is never created. A new file is owner-only.
  WorldSave save(std::string_view user, std::string_view document) const;

  // "<data_dir>/worlds/<user>.json.orphan-<unix seconds>": never a world
  // file, since no user name holds a dot.
  std::filesystem::path orphan_file_for(std::string_view user, std::int64_t unix_seconds) const;

  // Before an account named `user` is made: a world file under that name
  // belongs to nobody (an account lost with an unusable accounts file, a
  // file placed by hand), and must not become the new account's. Whatever
  // is under the name is moved to orphan_file_for (with "-1", "-2", ...
  // appended when that is taken), kept for the operator, and the directory
  // synced; `open_files` lets go of it. No file is no error and costs one
  // stat. A failure is logged as "orphan world set-aside failed for <user>:
  // <system error>"; when only the sync failed, `moved_to` is set with the
  // error, and the file may be back under its name after a crash.
  OrphanSetAside set_aside_orphan(std::string_view user, std::int64_t unix_seconds) const;

 private:
  // file_for as text.
  std::string file_name_for(std::string_view user) const;
  // The user's file, as open_files holds it (with its version when known),
  // or opened anew.
  HeldWorldFile open_world_file(std::string_view user, const std::string& path) const;
  // Records the version a read of `file` beginning at `read_began_ns` found,
  // with the held file and in `checked`, if the file had settled and is
  // unchanged since.
  void record_version(std::string_view user, const OpenFile& file, std::int64_t read_began_ns,
                      const WorldTag& version) const;
};

}  // namespace strov

#endif  // STROV_WORLDS_WORLD_STORE_H_
