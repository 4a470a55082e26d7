// Replacing a file's whole content so that a crash, a full disk or a failed
// write never leaves it torn: the new bytes go to a temporary file beside it,
// reach stable storage, and only then take the file's name.

#ifndef STROV_FILES_ATOMIC_FILE_H_
#define STROV_FILES_ATOMIC_FILE_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace strov {

// The temporary file a replacement of `target` writes first: `target` with
// ".tmp" appended, in the same directory so the rename stays on one file system.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The permissions of a file that a replacement creates.
enum class NewFileAccess {
  process_default,  // 0666 less the umask
  owner_only,       // 0600 whatever the umask: for secrets such as password hashes
};

// Writes `bytes` to the temporary file, flushes it to stable storage, renames
// it over `target` and syncs the directory, so that once this returns success
// the new content survives a crash. A new file gets the permissions `access`
// names; an existing one keeps its permission bits.
// On failure `target` still holds its previous content (or still does not
// exist), no temporary file is left behind, and the error of the step that
// failed is returned. The directory is never created.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        NewFileAccess access = NewFileAccess::process_default);

}  // namespace strov

#endif  // STROV_FILES_ATOMIC_FILE_H_
