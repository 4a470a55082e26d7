#include "worlds/world_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "os/wall_clock.h"

#include "files/atomic_file.h"
#include "os/log.h"
#include "text/utf8.h"

namespace strov {

std::string WorldStore::file_name_for(std::string_view user) const {
  // Built as text: a std::filesystem::path splits itself into components
  // on every construction and join, which a GET need not pay for.
  std::string name = data_dir;
  if (!name.empty() && name.back() != '/') name.push_back('/');
  name.append("worlds/");
  name.append(user);
  name.append(".json");
  return name;
}

std::filesystem::path WorldStore::file_for(std::string_view user) const { return file_name_for(user); }

std::optional<std::string> WorldStore::load(std::string_view user) const {
  std::optional<WorldForReply> world = load_for_reply(user, UINT64_MAX);  // always into memory
  if (!world) return std::nullopt;
  return std::move(world->text);
}

namespace {

// What one pass through a file in pieces finds: whether its bytes are valid
// UTF-8, and their version.
struct FileScan {
  bool valid = false;
  WorldTag version;
};

FileScan scan_file(const OpenFile& file) {
  char piece[64 * 1024];
  std::size_t held = 0;  // the start of a character cut by the last piece
  off_t offset = 0;
  WorldTagBuilder version;
  for (;;) {
    const ssize_t got = ::pread(file.fd(), piece + held, sizeof piece - held, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) {
      if (held != 0) return {};
      return {true, version.finish()};
    }
    offset += got;
    version.add(std::string_view(piece + held, static_cast<std::size_t>(got)));
    const std::size_t filled = held + static_cast<std::size_t>(got);
    held = cut_short_tail(std::string_view(piece, filled));
    if (!is_valid_utf8(std::string_view(piece, filled - held))) return {};
    std::memmove(piece, piece + filled - held, held);
  }
}

// One log line for a step that failed on `user`'s world.
void log_failure(std::string_view what, std::string_view user, std::error_code error) {
  std::string line(what);
  line += user;
  line += ": ";
  line += os_error_text(error);
  write_stderr_line(line);
}

}  // namespace

std::optional<HeldWorldHint> WorldStore::held_hint(std::string_view user) const {
  return open_files ? open_files->held_hint(user) : std::nullopt;
}

HeldWorldFile WorldStore::open_world_file(std::string_view user, const std::string& path) const {
  if (open_files) return open_files->open(user, path.c_str());
  OpenedFile opened = open_regular_file(path.c_str());
  return {opened.error, std::move(opened.file), std::nullopt};
}

void WorldStore::record_version(std::string_view user, const OpenFile& file, std::int64_t read_began_ns,
                                const WorldTag& version) const {
  if (!settled_before(file.identity(), read_began_ns)) return;
  // A write in place during the read leaves another identity behind.
  FileIdentity after;
  if (file.current_identity(after) || after != file.identity()) return;
  if (checked) checked->add(after, read_began_ns, version);
  if (open_files) open_files->remember_version(user, file, version);
}

std::optional<WorldForReply> WorldStore::load_for_reply(std::string_view user, std::uint64_t in_memory_below,
                                                        const TagList* client_holds) const {
  HeldWorldFile opened = open_world_file(user, file_name_for(user));
  if (opened.error) return std::nullopt;
  const OpenFile& file = *opened.file;
  const bool large = file.size() >= in_memory_below;
  std::optional<WorldTag> known = opened.version;
  // More users than files held: the record still spares their reads.
  if (!known && checked) known = checked->version_of(file.identity());
  WorldForReply world;
  if (known) {
    // Recorded for this very identity, so found valid then and unchanged since.
    world.version = *known;
    if (client_holds && holds_stored_version(*client_holds, known)) {
      world.unchanged = true;
    } else if (large) {
      world.file = std::move(opened.file);
    } else if (read_open_file(file, world.text)) {
      return std::nullopt;
    }
    return world;
  }
  const std::int64_t began = unix_nanoseconds_now();
  if (large) {
    const FileScan scan = scan_file(file);
    FileIdentity after;
    if (!file.current_identity(after) && after == file.identity()) {
      if (!scan.valid) return std::nullopt;
      record_version(user, file, began, scan.version);
      world.version = scan.version;
      world.unchanged = client_holds && holds_stored_version(*client_holds, scan.version);
      if (!world.unchanged) world.file = std::move(opened.file);
      return world;
    }
    // Changed while it was checked: read whole, as any small one.
  }
  if (read_open_file(file, world.text) || !is_valid_utf8(world.text)) return std::nullopt;
  world.version = world_tag_of(world.text);
  record_version(user, file, began, world.version);
  if (client_holds && holds_stored_version(*client_holds, world.version)) {
    world.text = std::string();
    world.unchanged = true;
  }
  return world;
}

std::optional<WorldTag> WorldStore::stored_version(std::string_view user) const {
  HeldWorldFile opened = open_world_file(user, file_name_for(user));
  if (opened.error) return std::nullopt;
  const OpenFile& file = *opened.file;
  if (opened.version) return opened.version;
  if (checked) {
    if (std::optional<WorldTag> known = checked->version_of(file.identity())) return known;
  }
  const std::int64_t began = unix_nanoseconds_now();
  const FileScan scan = scan_file(file);
  if (!scan.valid) return std::nullopt;
  record_version(user, file, began, scan.version);
  return scan.version;
}

WorldSave WorldStore::save(std::string_view user, std::string_view document) const {
  WorldSave result;
  // A failed directory sync after the rename fails the save too: the file
  // then holds the new document (which the next load returns), but its name
  // may not survive a crash, so the reply must not say it was stored.
  result.error = replace_file_atomically(file_for(user), document, NewFileAccess::owner_only);
  // Whether or not the directory sync failed, the rename may be done; when
  // it is not, the next load opens the file again, which costs little.
  if (open_files) open_files->forget(user);
  if (result.error) {
    log_failure("world write failed for ", user, result.error);
    return result;
  }
  result.bytes = document.size();
  return result;
}

std::filesystem::path WorldStore::orphan_file_for(std::string_view user, std::int64_t unix_seconds) const {
  return file_name_for(user) + ".orphan-" + std::to_string(unix_seconds);
}

OrphanSetAside WorldStore::set_aside_orphan(std::string_view user, std::int64_t unix_seconds) const {
  OrphanSetAside result;
  const std::string path = file_name_for(user);
  struct stat found;
  if (::lstat(path.c_str(), &found) != 0) {
    if (errno != ENOENT) result.error = std::error_code(errno, std::generic_category());
  } else {
    const FileSetAside aside = set_file_aside(path, orphan_file_for(user, unix_seconds));
    result.error = aside.error;
    result.moved_to = aside.moved_to;
    // The held file is the orphan's, which no later load may serve.
    if (open_files) open_files->forget(user);
  }
  if (result.error) {
    log_failure("orphan world set-aside failed for ", user, result.error);
  }
  return result;
}

}  // namespace strov
