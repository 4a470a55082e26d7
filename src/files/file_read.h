// Reading a file whole, for the accounts file at start-up and world documents.

#ifndef STROV_FILES_FILE_READ_H_
#define STROV_FILES_FILE_READ_H_

#include <filesystem>
#include <string>
#include <system_error>

namespace strov {

struct FileRead {
  std::error_code error;  // set when the file could not be opened or read
  std::string bytes;      // the whole content when `error` is clear
};

// Reads the regular file at `path` whole and closes it. A directory gives
// EISDIR; a missing file gives ENOENT.
FileRead read_whole_file(const std::filesystem::path& path);

}  // namespace strov

#endif  // STROV_FILES_FILE_READ_H_
