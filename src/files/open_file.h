// A regular file held open for reading, so that what is read or sent from it
// is one file even while a new version is renamed over its name.

#ifndef STROV_FILES_OPEN_FILE_H_
#define STROV_FILES_OPEN_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace strov {

// What tells one version of a file from another: a rename over the name gives
// a new inode, and a write in place a new size or change time (which no
// program can set back).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

class OpenFile {
 public:
  OpenFile(int fd, const FileIdentity& identity) : fd_(fd), identity_(identity) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  // As it was when the file was opened.
  const FileIdentity& identity() const { return identity_; }
  std::uint64_t size() const { return identity_.size; }

  // The identity as it is now; none (an error) when fstat fails.
  std::error_code current_identity(FileIdentity& out) const;

 private:
  int fd_;
  FileIdentity identity_;
};

struct OpenedFile {
  std::error_code error;  // set when there is no regular file to read
  std::shared_ptr<const OpenFile> file;
};

// Opens the regular file at `path` for reading. A directory gives EISDIR, a
// missing file ENOENT, anything else that is not a regular file EINVAL.
OpenedFile open_regular_file(const char* path);
inline OpenedFile open_regular_file(const std::filesystem::path& path) { return open_regular_file(path.c_str()); }

// The identity of the regular file at `path`, by its name, without opening
// it: computed as an open file's, with open_regular_file's errors for what is
// not one.
std::error_code stat_regular_file(const char* path, FileIdentity& out);

// Reads the whole file from its start: the error, or its bytes.
std::error_code read_open_file(const OpenFile& file, std::string& bytes);

}  // namespace strov

#endif  // STROV_FILES_OPEN_FILE_H_
