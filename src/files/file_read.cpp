/*
 * Opens a file and reads it to its end; the first error is passed on, with no partial bytes beside
 * it.
 */
#include "files/file_read.h"

#include "files/open_file.h"

namespace strov {

FileRead read_whole_file(const std::filesystem::path& path) {
  FileRead result;
  OpenedFile opened = open_regular_file(path);
  result.error = opened.error ? opened.error : read_open_file(*opened.file, result.bytes);
  if (result.error) result.bytes.clear();
  return result;
}

}  // namespace strov
