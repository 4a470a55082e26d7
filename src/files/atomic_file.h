// Replacing a file's whole content so that a crash, a full disk or a failed
// write never leaves it torn: the new bytes go to a temporary file beside it,
// reach stable storage, and only then take the file's name.

#ifndef STROV_FILES_ATOMIC_FILE_H_
#define STROV_FILES_ATOMIC_FILE_H_

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace strov {

// The temporary file a replacement of `target` writes first: `target` with
// ".tmp" appended, in the same directory so the rename stays on one file system.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

// The permissions of a file that a replacement creates.
enum class NewFileAccess {
  owner_only,       // 0600 whatever the umask: what the server's own files get
  process_default,  // 0666 less the umask
};

// The permission bits a replacement of a file with `old_mode` gives the new
// file: the owner's and the group's bits as they were, none for others and
// no set-user-ID, set-group-ID or sticky bit (0640 stays 0640, 0644 becomes
// 0640, 4755 becomes 0750). `group_kept` says whether the new file belongs
// to the old one's group; when it does not, the group's bits go too, since
// they would open the file to another group.
mode_t replacement_mode(mode_t old_mode, bool group_kept);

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
// names; an existing one's are narrowed as replacement_mode says, and the
// new file is given the old one's group when the process may.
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
                                       NewFileAccess access = NewFileAccess::owner_only);

// replace_file_reporting's error alone, for callers to whom a failed
// directory sync is a failure like any other.
std::error_code replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                        NewFileAccess access = NewFileAccess::owner_only);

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

// The outcome of moving a file aside.
struct FileSetAside {
  std::error_code error;            // clear once the move is on stable storage
  std::filesystem::path moved_to;   // where the file now is; empty when it was not moved
};

// Moves whatever is under `target` (a link itself, never what it names) to
// `aside`, or, when something is already there, to `aside` with "-1", "-2",
// ... appended: nothing under another name is ever replaced. Then syncs the
// directory, so the file stays away from its name after a crash. A missing
// `target` is the error ENOENT. When the move is made but the sync fails,
// both `moved_to` and the error are set: the name may come back after a
// crash. `aside` must be in `target`'s directory.
FileSetAside set_file_aside(const std::filesystem::path& target, const std::filesystem::path& aside);

// Syncs the directory `dir` (the working directory when empty), so that the
// renames and removals made in it survive a crash.
std::error_code sync_directory(const std::filesystem::path& dir);

}  // namespace strov

#endif  // STROV_FILES_ATOMIC_FILE_H_
