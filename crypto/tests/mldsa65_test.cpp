/*
 * Checks ML-DSA-65 key derivation, signing and verification against stored vectors, and the C
 * random hook that draws either from an armed seed or from the OS source. Key pairs come from
 * fixed seeds, so two runs can differ in the signing randomness alone. The OS random source is
 * state shared by the whole process: tests that replace it hold a guard for the scope, and the one
 * that makes the health check fail runs in a child process. The vector tests also demand a minimum
 * number of cases, so a thinned file cannot pass unnoticed.
 */
#include "fenra/crypto/mldsa65.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "pqclean_random.hpp"
#include "test_support.hpp"

// Declared here so that the tests can call the hook directly and see both its return code and what
// it leaves in the buffer.
extern "C" int fenra_pqclean_randombytes(std::uint8_t* out, std::size_t n);

namespace fenra::crypto {
namespace {

using test::bytes_member;
using test::eagain_source;
using test::hex;
using test::member;
using test::SourceGuard;
using test::string_member;
using test::zero_source;

using VerifyingKey = std::span<const std::uint8_t, kMlDsa65VerifyingKeyBytes>;

TEST(MlDsa65, KeysFromSeedsMatchTheIndependentImplementation) {
  const auto vectors = test::load_vectors("mldsa65.json");
  // Stops the test when the file holds too few keys; with an empty array the loop would check
  // nothing and still pass.
  ASSERT_GE(member(vectors, "keys").as_array().size(), 3u);
  for (const auto& v : member(vectors, "keys").as_array()) {
    SCOPED_TRACE("seed " + string_member(v, "seed"));
    const auto seed = bytes_member(v, "seed");
    const auto pair = mldsa65_keypair_from_seed(seed);
    // The vectors hold SHA-256 digests of the two keys, so the derived keys are hashed before they
    // are compared. The seed is short enough to be compared as it is.
    EXPECT_EQ(hex(sha256(pair.verifying_key())), string_member(v, "verifying_key_sha256"));
    EXPECT_EQ(hex(sha256(pair.signing_key())), string_member(v, "signing_key_sha256"));
    EXPECT_EQ(hex(pair.seed()), string_member(v, "seed"));
  }
}

TEST(MlDsa65, SameSeedSameKeyPair) {
  std::array<std::uint8_t, 32> seed;
  // The product wraps at 256: index 28 gives 252, index 29 gives 261 - 256 = 5, so the seed is
  // varied without being random.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 9);
  const auto a = mldsa65_keypair_from_seed(seed);
  const auto b = mldsa65_keypair_from_seed(seed);
  EXPECT_TRUE(std::ranges::equal(a.verifying_key(), b.verifying_key()));
  EXPECT_TRUE(std::ranges::equal(a.signing_key(), b.signing_key()));
  // Changing one bit of the seed, here turning byte 0 from 0 into 1, must give another verifying
  // key. Without this a derivation that ignored its seed would pass the equalities above.
  seed[0] ^= 1;
  auto c = mldsa65_keypair_from_seed(seed);
  EXPECT_FALSE(std::ranges::equal(a.verifying_key(), c.verifying_key()));

  // Moving keeps the keys.
  const auto moved = std::move(c);
  EXPECT_EQ(moved.seed()[0], seed[0]);
}

TEST(MlDsa65, SeedMustBe32Bytes) {
  // The empty seed, both neighbours of 32 and twice the length. The seed arrives as a run-time
  // length, so it is the function that has to refuse it.
  for (std::size_t length : {0, 31, 33, 64}) {
    const std::vector<std::uint8_t> seed(length, 1);
    try {
      mldsa65_keypair_from_seed(seed);
      // Records the failure without leaving the loop, so the remaining lengths are still tried.
      ADD_FAILURE() << "accepted a seed of " << length << " bytes";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.kind(), CryptoError::Kind::InvalidPrivateKey);
      EXPECT_EQ(
          std::string(e.what()),
          "Invalid private key: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(length));
    }
  }
}

// With the signing randomness zeroed, hedged signing is FIPS 204's deterministic variant, which
// the vectors hold bit for bit; the hedged vectors only have to verify.
TEST(MlDsa65, SignaturesAgreeWithTheIndependentImplementation) {
  const auto vectors = test::load_vectors("mldsa65.json");
  // Both kinds are counted because the hedged ones skip the byte comparison: a file with hedged
  // vectors alone would otherwise never exercise the signer.
  int deterministic = 0, hedged = 0;
  for (const auto& v : member(vectors, "signatures").as_array()) {
    SCOPED_TRACE("message " + string_member(v, "message"));
    const auto pair = mldsa65_keypair_from_seed(bytes_member(v, "seed"));
    const auto message = bytes_member(v, "message");
    const auto signature = bytes_member(v, "signature");
    EXPECT_TRUE(mldsa65_verify(pair.verifying_key(), message, signature));
    if (member(v, "hedged").as_bool()) {
      ++hedged;
      continue;
    }
    ++deterministic;
    // The guard lives for this iteration, so the zeroed randomness covers the signing call below
    // and not the next vector's work.
    SourceGuard zero_rnd(zero_source);
    EXPECT_EQ(hex(mldsa65_sign(pair.signing_key(), message)), string_member(v, "signature"));
  }
  EXPECT_GE(deterministic, 2);
  EXPECT_GE(hedged, 1);
}

TEST(MlDsa65, SigningIsHedgedAndVerifies) {
  // With the key pair and the message fixed, a difference between the two signatures can come from
  // the signer's own randomness alone.
  const auto pair = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 3));
  const auto message = test::bytes_of("hello");
  const auto first = mldsa65_sign(pair.signing_key(), message);
  const auto second = mldsa65_sign(pair.signing_key(), message);
  ASSERT_EQ(first.size(), kMlDsa65SignatureBytes);
  // Equal signatures would mean that the fresh randomness never reached the signer. Both must
  // verify all the same, since the verifier is not told which randomness was used.
  EXPECT_NE(first, second);
  EXPECT_TRUE(mldsa65_verify(pair.verifying_key(), message, first));
  EXPECT_TRUE(mldsa65_verify(pair.verifying_key(), message, second));
  EXPECT_TRUE(mldsa65_verify(pair.verifying_key(), {},
                             mldsa65_sign(pair.signing_key(), std::span<const std::uint8_t>())));
}

TEST(MlDsa65, VerifyRejectsAnythingAltered) {
  const auto pair = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 4));
  const auto other = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 5));
  const auto message = test::bytes_of("hello");
  const auto signature = mldsa65_sign(pair.signing_key(), message);
  // The unaltered signature has to verify first, or each rejection below could pass for the wrong
  // reason.
  ASSERT_TRUE(mldsa65_verify(pair.verifying_key(), message, signature));

  EXPECT_FALSE(mldsa65_verify(pair.verifying_key(), test::bytes_of("hellp"), signature));
  EXPECT_FALSE(mldsa65_verify(other.verifying_key(), message, signature));
  // One bit is flipped at the first byte, at byte 100 and at the last byte, so an altered start,
  // inside or end of the signature is noticed.
  for (std::size_t at : {std::size_t{0}, std::size_t{100}, kMlDsa65SignatureBytes - 1}) {
    auto flipped = signature;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(mldsa65_verify(pair.verifying_key(), message, flipped)) << "bit flip at " << at;
  }
  // A wrong length is a plain false and not an exception: one byte too many, one too few and no
  // signature at all take the same way out as a bad signature.
  std::vector<std::uint8_t> longer = signature;
  longer.push_back(0);
  EXPECT_FALSE(mldsa65_verify(pair.verifying_key(), message, longer));
  EXPECT_FALSE(mldsa65_verify(pair.verifying_key(), message,
                              std::span(signature).first(kMlDsa65SignatureBytes - 1)));
  EXPECT_FALSE(mldsa65_verify(pair.verifying_key(), message, {}));
}

TEST(MlDsa65, SigningFailsClosedWhenTheRandomSourceFails) {
  const auto pair = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 6));
  SourceGuard failing(eagain_source);
  // The key pair was derived before the failing source went in, so the error can come from signing
  // alone. Signing has to throw here; carrying on with an unfilled buffer would silently give up
  // the hedging.
  try {
    mldsa65_sign(pair.signing_key(), test::bytes_of("m"));
    FAIL() << "signed without randomness";
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), CryptoError::Kind::SerializationError);
    EXPECT_STREQ(e.what(),
                 "Serialization error: OsRng fill: Resource temporarily unavailable (os error 11)");
  }
  // Key derivation from a seed never touches the OS source.
  EXPECT_NO_THROW(mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 7)));
}

TEST(PqcleanRandom, ArmedSeedIsHandedOutOnceAndOverdrawsFailClosed) {
  std::array<std::uint8_t, 32> seed;
  // Bytes 1 to 32 are all different and none is zero, so the two halves cannot be confused with
  // each other or with a buffer that was left zeroed.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  {
    // The hook takes no seed argument, so it finds the seed through the live SeededDraw, which
    // must therefore enclose the calls. Two draws of 16 bytes use up the 32 in order, the second
    // starting at offset 16, and finish() accepts the seed because nothing is left over.
    detail::SeededDraw draw(seed);
    std::array<std::uint8_t, 16> a{}, b{};
    EXPECT_EQ(fenra_pqclean_randombytes(a.data(), a.size()), 0);
    EXPECT_EQ(fenra_pqclean_randombytes(b.data(), b.size()), 0);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), seed.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), seed.begin() + 16));
    EXPECT_NO_THROW(draw.finish("test"));
  }
  {
    detail::SeededDraw draw(seed);
    std::array<std::uint8_t, 33> too_many;
    // The fill with 0xee shows that the refused call wiped the buffer: all 33 bytes must come back
    // zero, with neither old content nor part of the seed in them.
    too_many.fill(0xee);
    EXPECT_EQ(fenra_pqclean_randombytes(too_many.data(), too_many.size()), -1);
    EXPECT_TRUE(std::all_of(too_many.begin(), too_many.end(), [](auto x) { return x == 0; }));
    std::array<std::uint8_t, 1> one{};
    // One byte would have fitted into the seed by itself, so this refusal comes from the earlier
    // overdraw and not from this request's size.
    EXPECT_EQ(fenra_pqclean_randombytes(one.data(), one.size()), -1);  // stays failed
    EXPECT_THROW(draw.finish("test"), CryptoError);
  }
  {
    // A draw of 31 bytes succeeds, since the hook cannot know that no other will follow. The byte
    // left over is noticed in finish(), which reports it as a failed key generation.
    detail::SeededDraw draw(seed);
    std::array<std::uint8_t, 31> short_of_seed{};
    EXPECT_EQ(fenra_pqclean_randombytes(short_of_seed.data(), short_of_seed.size()), 0);
    try {
      draw.finish("ML-DSA-65");
      ADD_FAILURE() << "a partly drawn seed was accepted";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.kind(), CryptoError::Kind::KeyGenerationFailed);
    }
  }
  // Disarmed again: draws come from fill_random.
  SourceGuard failing(eagain_source);
  // The hook can report an OS failure to its C caller through the return code alone; finish() then
  // turns the failure into an exception on the C++ side.
  detail::PqcleanDraw draw;
  std::array<std::uint8_t, 8> out{};
  EXPECT_EQ(fenra_pqclean_randombytes(out.data(), out.size()), -1);
  EXPECT_THROW(draw.finish(), CryptoError);
}

// FIPS 204's deterministic variant (rnd = 32 zero bytes) must reproduce the independent
// implementation's deterministic signatures bit for bit, without touching the random source.
TEST(MlDsa65SignDeterministic, ReproducesTheIndependentSignaturesWithoutRandomness) {
  const auto vectors = test::load_vectors("mldsa65.json");
  // The guard covers the whole loop, so key derivation is also held to drawing nothing: a draw
  // from either step would fail here.
  SourceGuard failing(eagain_source);
  int deterministic = 0;
  for (const auto& v : vectors.find("signatures")->as_array()) {
    if (v.find("hedged")->as_bool()) continue;
    SCOPED_TRACE("message " + string_member(v, "message"));
    ++deterministic;
    const auto pair = mldsa65_keypair_from_seed(bytes_member(v, "seed"));
    const auto message = bytes_member(v, "message");
    const auto signature = mldsa65_sign_deterministic(pair.signing_key(), message);
    EXPECT_EQ(hex(signature), string_member(v, "signature"));
    EXPECT_EQ(mldsa65_sign_deterministic(pair.signing_key(), message), signature);
  }
  EXPECT_GE(deterministic, 2);
}

// Runs in a child because the first health check settles the outcome for the whole process, and a
// failed one would make later signing tests here refuse.
TEST(MlDsa65SignDeterministic, StillSignsAfterAFailedHealthTest) {
  EXPECT_EQ(test::run_in_child([] {
              const auto pair = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 9));
              // Signed while the check has not yet run, as the reference for the signature made
              // after it has failed.
              const auto before =
                  mldsa65_sign_deterministic(pair.signing_key(), test::bytes_of("m"));
              // The source reports success and delivers zeros, so the check has to fail on the
              // content of the sample and not on an error code.
              testing::set_os_random_source([](std::uint8_t* out, std::size_t len) {
                std::fill(out, out + len, std::uint8_t{0});
                return 0;
              });
              // The test means something only if the check did fail, so a pass is handed back as
              // an error of its own.
              if (run_rng_startup_health_check() == std::nullopt) return std::string("passed");
              if (mldsa65_sign_deterministic(pair.signing_key(), test::bytes_of("m")) != before) {
                return std::string("signature changed");
              }
              return std::string();
            }),
            "");
}

}  // namespace
}  // namespace fenra::crypto
