// A world's version, as clients see it in ETag: the first 16 bytes of the
// SHA-256 of the stored document, as 32 lowercase hex digits. Derived from
// the bytes alone, so the same document has the same version in the data
// directory and in the database (whose generated column computes it the same
// way), and a save of other bytes always gets another.
//
// And the If-Match / If-None-Match lists a request weighs it against. Plain
// values: any thread may use them.

#ifndef STROV_WORLDS_WORLD_VERSION_H_
#define STROV_WORLDS_WORLD_VERSION_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strov {

struct WorldTag {
  std::array<char, 32> hex{};

  std::string_view text() const { return {hex.data(), hex.size()}; }
  bool operator==(const WorldTag&) const = default;
};

// The version of `document`.
WorldTag world_tag_of(std::string_view document);

// The version of a document read in pieces: add each piece in order.
class WorldTagBuilder {
 public:
  WorldTagBuilder();
  ~WorldTagBuilder();
  WorldTagBuilder(const WorldTagBuilder&) = delete;
  WorldTagBuilder& operator=(const WorldTagBuilder&) = delete;

  void add(std::string_view piece);
  WorldTag finish();

 private:
  void* context_;  // the digest's state
};

// The version from its 16 bytes (as the database keeps them); none for any
// other length.
std::optional<WorldTag> world_tag_from_bytes(std::string_view bytes);

// The ETag field value: the version in double quotes, a strong tag.
std::string entity_tag(const WorldTag& tag);

// An If-Match or If-None-Match list, joined over all fields of that name.
// A member that is not an entity tag is kept as no tag at all, so it never
// matches: a malformed list refuses a conditional save, and serves a
// conditional read in full.
struct TagList {
  bool any = false;                // "*"
  std::vector<std::string> tags;   // opaque tags, without their quotes
  std::vector<bool> weak;          // per tag: it came as W/"..."
};

TagList parse_tag_list(std::string_view fields);

// If-Match: whether a save may go on over the stored version (none: no
// world). Strong comparison: a weak tag never matches; "*" matches any
// stored world.
bool if_match_passes(const TagList& list, const std::optional<WorldTag>& stored);

// If-None-Match: whether the client already holds the stored version, so a
// GET is answered 304. Weak comparison: W/"x" matches "x".
bool holds_stored_version(const TagList& list, const std::optional<WorldTag>& stored);

// What a world request asks beyond the route: none of either for a client
// that sends neither field.
struct WorldConditions {
  std::optional<TagList> if_match;       // weighed by PUT
  std::optional<TagList> if_none_match;  // weighed by GET
};

}  // namespace strov

#endif  // STROV_WORLDS_WORLD_VERSION_H_
