#include "fenra/crypto/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>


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

// The streaming form fed in uneven pieces (an empty one among them) gives the one-shot digest of
// every vector; a finished computation refuses further use instead of hashing on, until it is
// restarted.
TEST(Sha256, StreamedPiecesGiveTheOneShotDigest) {
  const auto vectors = test::load_vectors("hash.json");
  for (const auto& v : test::member(vectors, "hash").as_array()) {
    const auto message = test::bytes_member(v, "message");
    SCOPED_TRACE("length " + std::to_string(message.size()));
    Sha256 hasher;
    std::span<const std::uint8_t> rest(message);
    for (std::size_t piece = 0; !rest.empty(); piece = (piece + 7) % 64) {
      const std::size_t take = std::min(piece, rest.size());
      hasher.update(rest.first(take));
      rest = rest.subspan(take);
    }
    EXPECT_EQ(hex(hasher.finish()), test::string_member(v, "sha256"));
    EXPECT_ANY_THROW(hasher.update(std::string_view("x")));
  }
  Sha256 text;
  text.update(std::string_view("ab"));
  text.update(std::string_view("c"));
  EXPECT_EQ(hex(text.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Restarted, the same context takes a new digest, also one abandoned half-way.
  text.restart();
  text.update(std::string_view("unfinished"));
  text.restart();
  text.update(std::string_view("abc"));
  EXPECT_EQ(hex(text.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A clone goes on from the prefix fed so far, apart from its original: "ab" then "c" in one,
  // "ab" then "d" in the other. A finished computation has nothing to clone.
  Sha256 prefix;
  prefix.update(std::string_view("ab"));
  Sha256 other = prefix.clone();
  prefix.update(std::string_view("c"));
  other.update(std::string_view("d"));
  EXPECT_EQ(hex(prefix.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(other.finish()), hex(sha256(test::bytes_of("abd"))));
  EXPECT_ANY_THROW((void)prefix.clone());
}

// FIPS 202 SHAKE256 against Python's hashlib: the empty message, and "abc" squeezed to 100 bytes
// (longer than one digest, as the X-Wing key expansion needs).
TEST(Shake256, MatchesIndependentValues) {
  EXPECT_EQ(hex(shake256({}, 32)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  EXPECT_EQ(hex(shake256(test::bytes_of("abc"), 100)),
            "483366601360a8771c6863080cc4114d8db44530f8f1e1ee4f94ea37e78b5739d5a15bef186a5386c75744c0527e1faa"
            "9f8726e462a12a4feb06bd8801e751e41385141204f329979fd3047a13c5657724ada64d2470157b3cdc288620944d78"
            "dbcddbd9");
  EXPECT_TRUE(shake256(test::bytes_of("abc"), 0).empty());
}

}  // namespace
}  // namespace fenra::crypto
