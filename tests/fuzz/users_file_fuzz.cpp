// Loading an accounts file of any content: never a crash, and whatever loads
// comes back unchanged from the file the server would write for it.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "accounts/user_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<strov::UserStore> store = strov::parse_users_file(text);
  if (!store) return 0;
  const std::optional<strov::UserStore> again = strov::parse_users_file(strov::users_file_text(*store));
  if (!again || *again != *store) std::abort();
  return 0;
}
