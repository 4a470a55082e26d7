// Password records of any content: parsing never crashes, and a record that
// parses at tiny costs is checked against a password the same way twice.
// Larger costs are left out only to keep each run short.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/password_hash.h"
#include "accounts/phc_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<strov::PhcRecord> record = strov::parse_phc_record(text);
  if (!record || record->memory_kib > 256 || record->passes > 3 || record->lanes > 4) return 0;
  const bool first = strov::check_password("pw12", text);
  if (strov::check_password("pw12", text) != first) std::abort();
  return 0;
}
