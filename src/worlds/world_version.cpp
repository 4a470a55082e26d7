/*
 * Hashes documents into version tags, then parses and weighs the tag lists of conditional
 * requests. The one-shot function runs through the builder, so a document gets the same tag
 * whether it is added whole or in pieces. The parser walks the field text once from left to right
 * and fills two parallel vectors. The two comparison functions read its result and differ in one
 * point: whether a weak tag may match.
 */
#include "worlds/world_version.h"

#include <openssl/evp.h>

#include <cstring>

namespace strov {
namespace {

// Two hex digits a byte fill the 32 characters of WorldTag::hex exactly, so this and the array's
// size must change together.
constexpr std::size_t tag_bytes = 16;

// Reads 16 bytes, so `digest` must hold at least that many. The high half of a byte goes first:
// 0xa7 becomes "a7".
WorldTag tag_from_digest(const unsigned char* digest) {
  static constexpr char digits[] = "0123456789abcdef";
  WorldTag tag;
  for (std::size_t i = 0; i < tag_bytes; ++i) {
    tag.hex[2 * i] = digits[digest[i] >> 4];
    tag.hex[2 * i + 1] = digits[digest[i] & 0xf];
  }
  return tag;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// etagc: any visible character but the double quote, and obs-text.
bool is_tag_character(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

}  // namespace

WorldTag world_tag_of(std::string_view document) {
  WorldTagBuilder builder;
  builder.add(document);
  return builder.finish();
}

WorldTagBuilder::WorldTagBuilder() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

WorldTagBuilder::~WorldTagBuilder() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void WorldTagBuilder::add(std::string_view piece) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), piece.data(), piece.size());
}

// Ends the digest, so neither add nor a second finish may follow on the same builder.
WorldTag WorldTagBuilder::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  return tag_from_digest(digest);
}

std::optional<WorldTag> world_tag_from_bytes(std::string_view bytes) {
  if (bytes.size() != tag_bytes) return std::nullopt;
  return tag_from_digest(reinterpret_cast<const unsigned char*>(bytes.data()));
}

std::string entity_tag(const WorldTag& tag) {
  std::string quoted;
  quoted.reserve(tag.hex.size() + 2);
  quoted.push_back('"');
  quoted.append(tag.text());
  quoted.push_back('"');
  return quoted;
}

// For `"a", W/"b", c` the result is the tags a and b with weak false and true; c is dropped.
TagList parse_tag_list(std::string_view fields) {
  TagList list;
  std::size_t at = 0;
  const std::size_t end = fields.size();
  while (at < end) {
    while (at < end && (is_ows(fields[at]) || fields[at] == ',')) ++at;
    if (at == end) break;
    bool weak = false;
    bool well_formed = false;
    std::size_t member_start = at;
    if (fields[at] == '*') {
      ++at;
      list.any = true;
      well_formed = true;
    } else {
      if (fields.compare(at, 2, "W/") == 0) {
        weak = true;
        at += 2;
      }
      if (at < end && fields[at] == '"') {
        // A comma is a tag character, so `"a,b"` is read as one tag and not split in two.
        const std::size_t open = ++at;
        while (at < end && is_tag_character(static_cast<unsigned char>(fields[at]))) ++at;
        if (at < end && fields[at] == '"') {
          list.tags.emplace_back(fields.substr(open, at - open));
          list.weak.push_back(weak);
          ++at;
          well_formed = true;
        }
      }
    }
    while (at < end && is_ows(fields[at])) ++at;
    // A member counts only when a comma or the end follows it: in `"a"b, "c"` the tag a is stored
    // first, then taken back at the b, and only c stays.
    if (well_formed && (at == end || fields[at] == ',')) continue;
    // Not an entity tag: undo what it added and skip to the next member.
    if (well_formed) {
      if (fields[member_start] == '*') {
        list.any = false;
      } else {
        list.tags.pop_back();
        list.weak.pop_back();
      }
    }
    while (at < end && fields[at] != ',') ++at;
  }
  return list;
}

bool if_match_passes(const TagList& list, const std::optional<WorldTag>& stored) {
  if (!stored) return false;
  if (list.any) return true;
  // `weak` is read by the index of `tags`, which is why the parser pushes and pops both together.
  for (std::size_t i = 0; i < list.tags.size(); ++i) {
    if (!list.weak[i] && list.tags[i] == stored->text()) return true;
  }
  return false;
}

bool holds_stored_version(const TagList& list, const std::optional<WorldTag>& stored) {
  if (!stored) return false;
  if (list.any) return true;
  for (const std::string& tag : list.tags) {
    if (tag == stored->text()) return true;
  }
  return false;
}

}  // namespace strov
