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

// Reads the file through in pieces: whether its bytes are valid UTF-8.
bool is_valid_utf8_file(const OpenFile& file) {
  char piece[64 * 1024];
  std::size_t held = 0;  // the start of a character cut by the last piece
  off_t offset = 0;
  for (;;) {
    const ssize_t got = ::pread(file.fd(), piece + held, sizeof piece - held, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return held == 0;
    offset += got;
    const std::size_t filled = held + static_cast<std::size_t>(got);
    held = cut_short_tail(std::string_view(piece, filled));
    if (!is_valid_utf8(std::string_view(piece, filled - held))) return false;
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

std::optional<std::uint64_t> WorldStore::held_size(std::string_view user) const {
  return open_files ? open_files->held_size(user) : std::nullopt;
}

std::optional<WorldForReply> WorldStore::load_for_reply(std::string_view user, std::uint64_t in_memory_below) const {
  const std::string path = file_name_for(user);
  OpenedFile opened = open_files ? open_files->open(user, path.c_str()) : open_regular_file(path.c_str());
  if (opened.error) return std::nullopt;
  const OpenFile& file = *opened.file;
  WorldForReply world;
  if (file.size() >= in_memory_below) {
    if (checked && checked->contains(file.identity())) {
      world.file = std::move(opened.file);
      return world;
    }
    const std::int64_t began = unix_nanoseconds_now();
    const bool valid = is_valid_utf8_file(file);
    FileIdentity after;
    if (!file.current_identity(after) && after == file.identity()) {
      if (!valid) return std::nullopt;
      if (checked) checked->add(after, began);
      world.file = std::move(opened.file);
      return world;
    }
  }
  if (read_open_file(file, world.text) || !is_valid_utf8(world.text)) return std::nullopt;
  return world;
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
