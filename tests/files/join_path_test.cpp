/*
 * Checks that join_path puts exactly one slash between its parts, and none before the second when
 * the first is empty.
 */
#include "files/join_path.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

TEST(JoinPathTest, NeverDoublesOrInventsSeparators) {
  EXPECT_EQ(join_path("strov-data", "worlds"), "strov-data/worlds");
  EXPECT_EQ(join_path("data/", "users.json"), "data/users.json");
  EXPECT_EQ(join_path("", "worlds"), "worlds");
  EXPECT_EQ(join_path("/srv/x", "worlds"), "/srv/x/worlds");
}

}  // namespace
}  // namespace strov
