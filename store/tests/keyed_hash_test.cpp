/*
 * Checks that one hasher serves pairs and single texts, owned or viewed, so a map with owned keys
 * can be searched by views.
 */
#include "fenra/store/keyed_hash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

namespace fenra::store {
namespace {

TEST(KeyedHashTest, PairsHashBothTextsAndLookUpWithoutCopies) {
  const KeyedHash hash;
  // Both pairs join to "abc", so hashing the bare concatenation would make them collide.
  EXPECT_NE(hash(TextPair("ab", "c")), hash(TextPair("a", "bc")));
  using Views = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(hash(TextPair("Key", "h1")), hash(Views("Key", "h1")));
  EXPECT_EQ(hash(std::string("k")), hash(std::string_view("k")));

  std::unordered_map<TextPair, int, KeyedHash, KeyEqual> pairs{{{"Key", "h1"}, 1}};
  EXPECT_EQ(pairs.find(Views("Key", "h1"))->second, 1);
  EXPECT_EQ(pairs.find(Views("Key", "h2")), pairs.end());
}

}  // namespace
}  // namespace fenra::store
