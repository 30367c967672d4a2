// The listing form of manifest chunks that the sealed-manifest reads hand out and the blob swarm
// pulls by.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/sealed_dag.hpp"

namespace fenra::engine {
namespace {

federation::BlobHash digest(std::uint8_t first, std::uint8_t fill) {
  federation::BlobHash out{};
  out.fill(fill);
  out[0] = first;
  return out;
}

// The 64 digits of digest(first, fill), written out by hand.
std::string hex(std::string first, std::string_view fill) {
  for (int i = 0; i < 31; ++i) first += fill;
  return first;
}

TEST(ChunkListing, EmptyListIsEmpty) { EXPECT_TRUE(chunk_listing({}).empty()); }

TEST(ChunkListing, EachEntryKeepsItsOrderAndFieldsWithTheDigestAsLowerHex) {
  const std::vector<federation::ManifestChunk> chunks = {
      {digest(0xab, 0xcd), 0, 7, 3},
      {digest(0x00, 0x0f), std::numeric_limits<std::uint32_t>::max(), 9, std::nullopt},
      {digest(0xf0, 0x9a), 65'536, std::nullopt, std::nullopt},
  };
  const std::vector<OpenedChunk> listed = chunk_listing(chunks);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (OpenedChunk{hex("ab", "cd"), 7, 0, 3}));
  EXPECT_EQ(listed[1], (OpenedChunk{hex("00", "0f"), 9, std::numeric_limits<std::uint32_t>::max(),
                                    std::nullopt}));
  // A chunk without a seq is listed at its place in the manifest.
  EXPECT_EQ(listed[2], (OpenedChunk{hex("f0", "9a"), 2, 65'536, std::nullopt}));
}

}  // namespace
}  // namespace fenra::engine
