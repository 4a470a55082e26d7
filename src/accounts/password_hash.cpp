#include "accounts/password_hash.h"

#include <argon2.h>

#include <initializer_list>
#include <limits>
#include <string>

#include "accounts/base64.h"
#include "accounts/phc_record.h"
#include "os/fatal.h"
#include "os/random_bytes.h"
#include "os/working_memory.h"

namespace strov {
namespace {

// The library takes non-const pointers but, with no clearing flags set,
// only reads the password, salt and associated data.
std::uint8_t* input_bytes(std::string_view bytes) {
  return reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data()));
}

// Every byte pair is looked at whatever the earlier ones held, so the time
// taken says nothing about where the tags first differ.
bool same_tag(std::string_view computed, std::string_view stored) {
  if (computed.size() != stored.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    difference |= static_cast<unsigned char>(computed[i]) ^ static_cast<unsigned char>(stored[i]);
  }
  return difference == 0;
}

// Argon2's working memory (19 MiB per hash, up to 2 GiB for a stored
// record) is mapped for each computation and unmapped after it: from the
// general heap it would stay resident after the first few hashes, since the
// allocator keeps freed blocks that large. Huge pages, where the kernel has
// them, make a default hash about a quarter faster than small pages.
int allocate_working_memory(std::uint8_t** memory, std::size_t bytes) {
  void* mapped = map_working_memory(bytes);
  if (mapped == nullptr) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<std::uint8_t*>(mapped);
  return ARGON2_OK;
}

void free_working_memory(std::uint8_t* memory, std::size_t bytes) { unmap_working_memory(memory, bytes); }

struct Argon2Inputs {
  argon2_type variant;
  std::uint32_t version;
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::string_view password;
  std::string_view salt;
  std::string_view associated_data;
};

// Fills `tag` (its length is the output length) with the Argon2 tag of the
// inputs, with no secret key; the library's result code.
int compute_argon2(const Argon2Inputs& in, std::string& tag) {
  argon2_context context{};
  context.out = reinterpret_cast<std::uint8_t*>(tag.data());
  context.outlen = static_cast<std::uint32_t>(tag.size());
  context.pwd = input_bytes(in.password);
  context.pwdlen = static_cast<std::uint32_t>(in.password.size());
  context.salt = input_bytes(in.salt);
  context.saltlen = static_cast<std::uint32_t>(in.salt.size());
  context.ad = input_bytes(in.associated_data);
  context.adlen = static_cast<std::uint32_t>(in.associated_data.size());
  context.t_cost = in.passes;
  context.m_cost = in.memory_kib;
  context.lanes = in.lanes;
  // The lanes are filled one after another on the calling thread: the server
  // runs many hashes side by side on its hashing threads, one each.
  context.threads = 1;
  context.version = in.version;
  context.allocate_cbk = allocate_working_memory;
  context.free_cbk = free_working_memory;
  context.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&context, in.variant);
}

bool costs_within_bounds(const PhcRecord& record) {
  return record.memory_kib <= max_record_memory_kib && record.passes <= max_record_passes &&
         record.lanes <= max_record_lanes &&
         std::uint64_t{record.memory_kib} * record.passes <= max_record_memory_passes_kib;
}

// The library counts lengths in 32 bits; nothing real comes near that.
bool lengths_fit(std::string_view password, const PhcRecord& record) {
  for (std::size_t size : {password.size(), record.salt.size(), record.hash.size(), record.associated_data.size()}) {
    if (size > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return true;
}

// What the library itself refuses before hashing (argon2.h's minimums).
bool meets_library_minimums(const PhcRecord& record) {
  return record.salt.size() >= ARGON2_MIN_SALT_LENGTH && record.hash.size() >= ARGON2_MIN_OUTLEN &&
         record.lanes >= ARGON2_MIN_LANES && record.passes >= ARGON2_MIN_TIME &&
         std::uint64_t{record.memory_kib} >= std::uint64_t{ARGON2_SYNC_POINTS} * 2 * record.lanes;
}

}  // namespace

std::string make_password_record(std::string_view password) {
  const RandomBytes32 salt = random_bytes_32();
  static_assert(salt.size() == password_salt_bytes);
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::string tag(password_tag_bytes, '\0');
  const int rc = compute_argon2({Argon2_id, password_argon2_version, password_memory_kib, password_passes, password_lanes,
                                 password, salt_bytes, {}},
                                tag);
  if (rc != ARGON2_OK) exit_fatal("hash", argon2_error_message(rc));

  return "$argon2id$v=" + std::to_string(password_argon2_version) +
         "$m=" + std::to_string(password_memory_kib) + ",t=" + std::to_string(password_passes) +
         ",p=" + std::to_string(password_lanes) + "$" + encode_base64(salt_bytes) + "$" +
         encode_base64(tag);
}

bool check_password(std::string_view password, std::string_view record) {
  const std::optional<PhcRecord> parsed = parse_phc_record(record);
  if (!parsed || !costs_within_bounds(*parsed) || !lengths_fit(password, *parsed)) return false;

  std::string computed(parsed->hash.size(), '\0');
  const Argon2Inputs inputs{parsed->variant, parsed->version, parsed->memory_kib, parsed->passes, parsed->lanes,
                            password, parsed->salt, parsed->associated_data};
  if (compute_argon2(inputs, computed) != ARGON2_OK) return false;
  return same_tag(computed, parsed->hash);
}

bool is_usable_record(std::string_view record) {
  const std::optional<PhcRecord> parsed = parse_phc_record(record);
  return parsed && costs_within_bounds(*parsed) && lengths_fit({}, *parsed) && meets_library_minimums(*parsed);
}

}  // namespace strov
