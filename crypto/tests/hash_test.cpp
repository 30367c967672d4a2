#include "fenra/crypto/hash.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::hex;

TEST(Keccak256, EmptyMessageIsTheOriginalKeccakDigestNotSha3) {
  const auto digest = keccak256({});
  EXPECT_EQ(hex(digest), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_NE(digest, sha3_256({}));
}

// Lengths around the 136-byte rate: a tail of rate - 1 bytes puts both padding bits in one byte.
TEST(Hashes, MatchIndependentVectorsAcrossTheRateBoundary) {
  const auto vectors = test::load_vectors("hash.json");
  ASSERT_FALSE(test::member(vectors, "hash").as_array().empty());
  for (const auto& v : test::member(vectors, "hash").as_array()) {
    const auto message = test::bytes_member(v, "message");
    SCOPED_TRACE("length " + std::to_string(message.size()));
    EXPECT_EQ(hex(keccak256(message)), test::string_member(v, "keccak256"));
    EXPECT_EQ(hex(sha256(message)), test::string_member(v, "sha256"));
    EXPECT_EQ(hex(sha3_256(message)), test::string_member(v, "sha3_256"));
  }
}

}  // namespace
}  // namespace fenra::crypto
