#include "os/working_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace strov {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t page = 4096;

std::size_t whole_pages(std::size_t bytes) { return (bytes + page - 1) / page * page; }

// Whether the page at `address` is mapped at all (mincore fails with ENOMEM
// on a hole in the address space).
bool page_mapped(const char* address) {
  unsigned char resident = 0;
  const auto base = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
  if (::mincore(reinterpret_cast<void*>(base), page, &resident) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

struct MapsLine {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::size_t anon_huge_kib = 0;
};

// This process's mapping holding `address`, from /proc/self/smaps.
std::optional<MapsLine> mapping_of(const void* address) {
  const auto wanted = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::optional<MapsLine> found;
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
      if (found) return found;  // the next mapping began
      if (start <= wanted && wanted < end) found = MapsLine{start, end, 0};
      continue;
    }
    std::size_t kib = 0;
    if (found && std::sscanf(line.c_str(), "AnonHugePages: %zu kB", &kib) == 1) found->anon_huge_kib = kib;
  }
  return found;
}

bool huge_pages_offered() {
  std::ifstream enabled("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(enabled, modes);
  return !modes.empty() && modes.find("[never]") == std::string::npos;
}

// Sizes around the page, the huge page and the unmapping step: each block is
// aligned, exactly as long as asked (rounded to whole pages, the alignment's
// slack given back), zeroed and writable, and gone entirely once unmapped.
TEST(WorkingMemoryTest, BlocksAreAlignedZeroedExactAndWhollyGivenBack) {
  for (std::size_t bytes : {std::size_t{1}, page - 1, page, page + 1, huge_page - 1, huge_page, huge_page + 1,
                            std::size_t{19456} * 1024, 5 * huge_page + 12345}) {
    SCOPED_TRACE(bytes);
    auto* memory = static_cast<char*>(map_working_memory(bytes));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory) % huge_page, 0u);
    const std::size_t kept = whole_pages(bytes);
    const std::optional<MapsLine> mapping = mapping_of(memory);
    ASSERT_TRUE(mapping.has_value());
    EXPECT_EQ(mapping->start, reinterpret_cast<std::uintptr_t>(memory));
    EXPECT_EQ(mapping->end, reinterpret_cast<std::uintptr_t>(memory) + kept);

    bool all_zero = true;
    for (std::size_t at = 0; at < bytes; at += 997) all_zero &= memory[at] == 0;
    EXPECT_TRUE(all_zero && memory[bytes - 1] == 0);
    memory[0] = 'a';
    memory[bytes - 1] = 'z';
    EXPECT_EQ(memory[0], bytes > 1 ? 'a' : 'z');
    EXPECT_EQ(memory[bytes - 1], 'z');

    unmap_working_memory(memory, bytes);
    for (std::size_t at = 0; at < kept; at += page) {
      if (page_mapped(memory + at)) {
        ADD_FAILURE() << "page at offset " << at << " of " << kept << " is still mapped";
        break;
      }
    }
  }
}

// The default hash's 19 MiB sits in huge pages where the kernel offers them.
TEST(WorkingMemoryTest, BlocksAreBackedByHugePagesWhereOffered) {
  if (!huge_pages_offered()) GTEST_SKIP() << "transparent huge pages are off on this machine";
  constexpr std::size_t bytes = std::size_t{19456} * 1024;
  auto* memory = static_cast<char*>(map_working_memory(bytes));
  ASSERT_NE(memory, nullptr);
  for (std::size_t at = 0; at < bytes; at += page) memory[at] = 1;
  const std::optional<MapsLine> mapping = mapping_of(memory);
  ASSERT_TRUE(mapping.has_value());
  EXPECT_GE(mapping->anon_huge_kib, huge_page / 1024);
  unmap_working_memory(memory, bytes);
}

TEST(WorkingMemoryTest, SizesNoAddressSpaceHoldsAreRefused) {
  for (std::size_t bytes : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() - page,
                            std::numeric_limits<std::size_t>::max() / 2}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(map_working_memory(bytes), nullptr);
  }
}

}  // namespace
}  // namespace strov
