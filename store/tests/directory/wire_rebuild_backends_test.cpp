// The full rebuild of the signed wire index: it indexes every held signed record under the hash
// of its wire bytes, answers how many entries it wrote, and run again on an unchanged store
// writes the same entries, on every backend.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

template <typename Store>
class WireRebuild : public DirectoryOnBackends<Store> {};
TYPED_TEST_SUITE(WireRebuild, AllBackends);

TYPED_TEST(WireRebuild, IndexesEveryHeldRecordAndIsRepeatable) {
  const auto& dir = this->dir();
  EXPECT_EQ(dir.rebuild_signed_wire_index(), 0u);
  put(dir, admissible("k-1"));
  put(dir, admissible("k-2"));
  EXPECT_EQ(dir.rebuild_signed_wire_index(), 2u);
  const std::vector<std::string> hashes = dir.list_wire_hashes_since("Key", std::nullopt, 10);
  ASSERT_EQ(hashes.size(), 2u);
  for (const std::string& hash : hashes) {
    const auto bytes = dir.lookup_signed_record_by_content_hash("Key", hash);
    ASSERT_TRUE(bytes.has_value()) << hash;
  }
  EXPECT_EQ(dir.rebuild_signed_wire_index(), 2u);
  EXPECT_EQ(dir.list_wire_hashes_since("Key", std::nullopt, 10), hashes);
}

}  // namespace
}  // namespace fenra::store::test
