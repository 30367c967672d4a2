// The breadth order of the seven cohort scopes and the cover test over it, unknown words
// ranking with self.

#include "fenra/federation/community_dek/scope_breadth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::federation::community_dek {
namespace {

TEST(CohortScopeBreadth, EachWordHasItsRankAndEveryOtherWordRanksWithSelf) {
  const std::vector<std::pair<std::string, unsigned>> ranks = {
      {"self", 0},      {"family", 1},    {"community", 2}, {"affiliations", 3},
      {"species", 4},   {"biosphere", 5}, {"federation", 6},
      {"", 0},          {"Community", 0}, {"communty", 0},  {" family", 0},
      {"FEDERATION", 0}, {std::string("self\0", 5), 0},
  };
  for (const auto& [word, rank] : ranks) {
    EXPECT_EQ(cohort_scope_breadth(word), rank) << '"' << word << '"';
  }
}

TEST(CohortScopeBreadth, AScopeCoversExactlyTheScopesRankedAtOrBelowIt) {
  const std::vector<std::string> order = {"self",    "family",    "community", "affiliations",
                                          "species", "biosphere", "federation"};
  for (std::size_t a = 0; a < order.size(); ++a) {
    for (std::size_t b = 0; b < order.size(); ++b) {
      EXPECT_EQ(cohort_scope_covers(order[a], order[b]), a >= b) << order[a] << " / " << order[b];
    }
    // An unknown word is covered by every scope, and covers only self and other unknown words.
    EXPECT_TRUE(cohort_scope_covers(order[a], "Community")) << order[a];
    EXPECT_EQ(cohort_scope_covers("Community", order[a]), a == 0) << order[a];
  }
  EXPECT_TRUE(cohort_scope_covers("community", "family"));
  EXPECT_FALSE(cohort_scope_covers("community", "affiliations"));
  EXPECT_TRUE(cohort_scope_covers("nonsense", "Community"));
}

}  // namespace
}  // namespace fenra::federation::community_dek
