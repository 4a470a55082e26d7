/*
 * Checks the decision table that turns a cross-site verdict and a route into a gate, and the body
 * check that a conditional gate depends on. Signup and login can answer open_if_token_asked, which
 * leaves the decision to the request's body. The other routes listed here are settled by the
 * verdict alone.
 */
#include "server/cross_site_gate.h"

#include <gtest/gtest.h>

namespace strov {
namespace {

TEST(CrossSiteGateTest, SessionOpeningRoutesWaitForTheirBodyAndOthersNeedABearer) {
  using enum CrossSite;
  // The trailing underscores keep these two members apart from the enumerators passes and refused,
  // which using enum brings into scope.
  struct Row {
    Route route;
    Gate passes_, bearer, tokenless, refused_;
  };
  const Row rows[] = {
      {Route::signup, Gate::open, Gate::open_if_token_asked, Gate::open_if_token_asked, Gate::shut},
      {Route::login, Gate::open, Gate::open_if_token_asked, Gate::open_if_token_asked, Gate::shut},
      {Route::logout, Gate::open, Gate::open, Gate::shut, Gate::shut},
      {Route::put_world, Gate::open, Gate::open, Gate::shut, Gate::shut},
      {Route::get_world, Gate::open, Gate::open, Gate::shut, Gate::shut},
      {Route::not_found, Gate::open, Gate::open, Gate::shut, Gate::shut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.route));
    EXPECT_EQ(cross_site_gate(passes, row.route), row.passes_);
    EXPECT_EQ(cross_site_gate(bearer_call, row.route), row.bearer);
    EXPECT_EQ(cross_site_gate(tokenless_call, row.route), row.tokenless);
    EXPECT_EQ(cross_site_gate(refused, row.route), row.refused_);
  }
}

TEST(CrossSiteGateTest, OnlyABodyWithTokenTrueAsksForTheToken) {
  EXPECT_TRUE(body_asks_for_token(R"({"user":"ada","pass":"pw12","token":true})"));
  // The token member must be the JSON value true: the string "yes" is not enough. The body cut off
  // before its closing brace shows that finding the text "token":true is not enough either, as the
  // whole body has to parse.
  for (std::string_view body : {R"({"user":"ada","pass":"pw12"})", R"({"user":"ada","pass":"pw12","token":"yes"})",
                                R"({"token":false})", "", "{\"token\":true", "not json"}) {
    EXPECT_FALSE(body_asks_for_token(body)) << body;
  }
}

}  // namespace
}  // namespace strov
