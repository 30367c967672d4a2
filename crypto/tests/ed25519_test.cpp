/*
 * Checks Ed25519 key derivation, signing and verification, first against a JSON vector file and
 * then against inputs altered in place. The first two tests load the same file, one for its
 * signature cases and one for an honest signature beside crafted ones. The third needs no file: it
 * signs with a key pair from a fixed seed and changes one input at a time.
 */
#include "fenra/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::json::Value;
using test::bytes_member;
using test::bytes_of;
using test::string_member;

TEST(Ed25519, KeysAndSignaturesMatchTheIndependentImplementation) {
  const Value vectors = test::load_vectors("ed25519.json");
  const auto& cases = vectors.find("signatures")->as_array();
  ASSERT_GE(cases.size(), 4u);
  for (const Value& v : cases) {
    SCOPED_TRACE("seed " + string_member(v, "seed"));
    const auto seed = bytes_member(v, "seed");
    const auto message = bytes_member(v, "message");
    // The fixed-extent span has a precondition of exactly 32 bytes, so a seed in the vector file
    // must have that length.
    const auto pair = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
    EXPECT_EQ(base::hex_encode(pair.public_key()), string_member(v, "public_key"));
    EXPECT_EQ(base::hex_encode(pair.seed()), string_member(v, "seed"));
    // Ed25519 signing is deterministic, so the signature must match bit for bit.
    const Ed25519Signature signature = pair.sign(message);
    EXPECT_EQ(base::hex_encode(signature), string_member(v, "signature"));
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));
  }
}

// Each crafted signature satisfies the cofactorless equation [S]B = R + [k]A (the generator
// checks that), so only strictness can refuse it.
TEST(Ed25519, StrictVerificationRefusesWhatALaxCheckAccepts) {
  const Value vectors = test::load_vectors("ed25519.json");
  const Value& honest = *vectors.find("honest");
  // The honest signature has to pass first; without it, a verifier that refuses everything would
  // satisfy the loop below.
  ASSERT_TRUE(ed25519_verify(bytes_member(honest, "public_key"), bytes_member(honest, "message"),
                             bytes_member(honest, "signature")));
  const auto& cases = vectors.find("strict_rejections")->as_array();
  ASSERT_EQ(cases.size(), 4u);
  for (const Value& v : cases) {
    SCOPED_TRACE(string_member(v, "case"));
    EXPECT_FALSE(ed25519_verify(bytes_member(v, "public_key"), bytes_member(v, "message"),
                                bytes_member(v, "signature")));
  }
}

TEST(Ed25519, VerifyRefusesAlteredInputsAndWrongLengths) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x42);
  const auto pair = ed25519_keypair_from_seed(seed);
  // A second well-formed key, so that its refusal below comes from the mismatch and not from
  // decoding.
  const auto other = ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{});
  const auto message = bytes_of("fenra");
  const Ed25519Signature signature = pair.sign(message);
  ASSERT_TRUE(ed25519_verify(pair.public_key(), message, signature));

  EXPECT_FALSE(ed25519_verify(pair.public_key(), bytes_of("fenrb"), signature));
  EXPECT_FALSE(ed25519_verify(other.public_key(), message, signature));
  // A signature is R in bytes 0 to 31 and S in bytes 32 to 63, so these positions are the first
  // and last byte of each half.
  for (std::size_t at : {0, 31, 32, 63}) {
    Ed25519Signature flipped = signature;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pair.public_key(), message, flipped)) << "bit flip at " << at;
  }
  // The signature type has a fixed size, so 65 bytes need a vector. The first 64 are the valid
  // signature, which leaves the length as the one reason to refuse.
  std::vector<std::uint8_t> longer(signature.begin(), signature.end());
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, longer));
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, std::span(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(std::span(pair.public_key()).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify({}, message, signature));

  // The key pair survives a move.
  auto moved = ed25519_keypair_from_seed(seed);
  const Ed25519KeyPair kept = std::move(moved);
  // The seed is the same and signing is deterministic, so the signature made earlier is the
  // expected value.
  EXPECT_EQ(kept.sign(message), signature);
}

}  // namespace
}  // namespace fenra::crypto
