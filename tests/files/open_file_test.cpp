#include "files/open_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/server_process.h"

namespace strov {
namespace {

namespace fs = std::filesystem;

// Rewrites the file in place (same inode), as another program would.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(ReadOpenFile, ReadsTheFileAsItIsNowNotAsItWasOpened) {
  // The size at open is one read's worth: whatever the file became since,
  // the read ends exactly at its end.
  const struct {
    const char* name;
    std::string at_open;
    std::string now;
  } cases[] = {
      {"unchanged", std::string(1000, 'a'), std::string(1000, 'a')},
      {"empty", "", ""},
      {"grown by one byte", std::string(1000, 'a'), std::string(1001, 'b')},
      {"grown by two bytes", std::string(1000, 'a'), std::string(1002, 'b')},
      {"grown many times over", "x", std::string(100000, 'c')},
      {"grown from empty", "", std::string(3, 'd')},
      {"shrunk", std::string(1000, 'a'), "e"},
      {"emptied", std::string(1000, 'a'), ""},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / "file";
    rewrite_in_place(path, c.at_open);
    OpenedFile opened = open_regular_file(path);
    ASSERT_FALSE(opened.error);
    rewrite_in_place(path, c.now);
    std::string bytes = "left over";
    EXPECT_FALSE(read_open_file(*opened.file, bytes));
    EXPECT_TRUE(bytes == c.now) << bytes.size() << " bytes";
  }
}

// What lets a held file be reused after a stat of its path.
TEST(FileIdentity, StatOfThePathGivesTheIdentityOfTheFileOpenedThere) {
  test::TempDir dir;
  const fs::path path = dir.path / "file";
  rewrite_in_place(path, "some bytes");
  OpenedFile opened = open_regular_file(path);
  ASSERT_FALSE(opened.error);
  FileIdentity named;
  ASSERT_FALSE(stat_regular_file(path.c_str(), named));
  EXPECT_EQ(named, opened.file->identity());
}

}  // namespace
}  // namespace strov
