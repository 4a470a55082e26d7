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

// The outcome of a replacement.
struct FileReplacement {
  // Clear once the new content is on stable storage under the target's name;
  // otherwise the error of the step that failed.
  std::error_code error;
  // Whether the target now holds the new content: always when `error` is
  // clear, and with an error only when the rename was made and the sync of
  // the directory after it failed. The new content is then what the target
  // holds and what a reader (or a restart) finds, but its name may not
  // survive a crash: a caller must not report it as durable.
  bool replaced = false;
};

// Writes `bytes` to the temporary file, flushes it to stable storage, renames
// it over `target` and syncs the directory, so that once this returns success
// the new content survives a crash. A new file gets the permissions `access`
// names; an existing one keeps its permission bits.
// On failure no temporary file is left behind and the error of the step that
// failed is returned; unless `replaced` is set (the directory sync failed),
// `target` still holds its previous content (or still does not exist). The
// directory is never created.
//
// A descriptor whose fsync fails is never synced again and its file is never
// renamed: after a failed fsync the kernel may have dropped the unwritten
// pages and marked them clean, so a second fsync could succeed without the
// bytes being on disk. An interrupted call (EINTR) is made again, and an
// interrupted fsync starts over on a fresh descriptor: the temporary file is
// written anew, the directory opened anew. A short write is continued.
FileReplacement replace_file_reporting(const std::filesystem::path& target, std::string_view bytes,
                                       NewFileAccess access = NewFileAccess::process_default);

// replace_file_reporting's error alone, for callers to whom a failed
// directory sync is a failure like any other.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        NewFileAccess access = NewFileAccess::process_default);

// The outcome of a removal.
struct FileRemoval {
  std::error_code error;  // clear once the removal is on stable storage
  bool existed = false;   // whether there was a file to remove
};

// Removes `target` and syncs its directory, so that once this returns
// success the file stays gone after a crash. A missing `target` is no error
// (the directory is synced all the same: an earlier removal whose sync
// failed may be what made it missing), nor is a missing directory. Never follows a link: a link under
// the name is what is removed.
FileRemoval remove_file_durably(const std::filesystem::path& target);

}  // namespace strov

#endif  // STROV_FILES_ATOMIC_FILE_H_
