#include "worlds/world_store.h"

#include "files/atomic_file.h"
#include "files/file_read.h"
#include "files/join_path.h"
#include "os/log.h"
#include "text/utf8.h"

namespace strov {

std::filesystem::path WorldStore::file_for(std::string_view user) const {
  std::string file_name(user);
  file_name += ".json";
  return join_path(data_dir, "worlds") / file_name;
}

std::optional<std::string> WorldStore::load(std::string_view user) const {
  FileRead read = read_whole_file(file_for(user));
  if (read.error || !is_valid_utf8(read.bytes)) return std::nullopt;
  return std::move(read.bytes);
}

std::uint64_t WorldStore::stored_bytes(std::string_view user) const {
  std::error_code error;
  const std::uintmax_t bytes = std::filesystem::file_size(file_for(user), error);
  return error ? 0 : bytes;
}

WorldSave WorldStore::save(std::string_view user, std::string_view document) const {
  WorldSave result;
  // A failed directory sync after the rename fails the save too: the file
  // then holds the new document (which the next load returns), but its name
  // may not survive a crash, so the reply must not say it was stored.
  result.error = replace_file_atomically(file_for(user), document);
  if (result.error) {
    std::string line = "world write failed for ";
    line += user;
    line += ": ";
    line += os_error_text(result.error);
    write_stderr_line(line);
    return result;
  }
  result.bytes = document.size();
  return result;
}

}  // namespace strov
