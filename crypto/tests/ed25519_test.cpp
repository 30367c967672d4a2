#include "fenra/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/crypto/rng.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::json::Value;

Value read_vectors(const std::string& name) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

const std::string& text_at(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member == nullptr) throw std::runtime_error("vector lacks " + std::string(key));
  return member->as_string();
}

std::vector<std::uint8_t> bytes_at(const Value& object, std::string_view key) {
  return base::hex_decode(text_at(object, key));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Ed25519, KeysAndSignaturesMatchTheIndependentImplementation) {
  const Value vectors = read_vectors("ed25519.json");
  const auto& cases = vectors.find("signatures")->as_array();
  ASSERT_GE(cases.size(), 4u);
  for (const Value& v : cases) {
    SCOPED_TRACE("seed " + text_at(v, "seed"));
    const auto seed = bytes_at(v, "seed");
    const auto message = bytes_at(v, "message");
    const auto pair = ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
    EXPECT_EQ(base::hex_encode(pair.public_key()), text_at(v, "public_key"));
    EXPECT_EQ(base::hex_encode(pair.seed()), text_at(v, "seed"));
    // Ed25519 signing is deterministic, so the signature must match bit for bit.
    const Ed25519Signature signature = pair.sign(message);
    EXPECT_EQ(base::hex_encode(signature), text_at(v, "signature"));
    EXPECT_TRUE(ed25519_verify(pair.public_key(), message, signature));
  }
}

// Each crafted signature satisfies the cofactorless equation [S]B = R + [k]A (the generator
// checks that), so only strictness can refuse it.
TEST(Ed25519, StrictVerificationRefusesWhatALaxCheckAccepts) {
  const Value vectors = read_vectors("ed25519.json");
  const Value& honest = *vectors.find("honest");
  ASSERT_TRUE(ed25519_verify(bytes_at(honest, "public_key"), bytes_at(honest, "message"),
                             bytes_at(honest, "signature")));
  const auto& cases = vectors.find("strict_rejections")->as_array();
  ASSERT_EQ(cases.size(), 4u);
  for (const Value& v : cases) {
    SCOPED_TRACE(text_at(v, "case"));
    EXPECT_FALSE(ed25519_verify(bytes_at(v, "public_key"), bytes_at(v, "message"),
                                bytes_at(v, "signature")));
  }
}

TEST(Ed25519, VerifyRefusesAlteredInputsAndWrongLengths) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x42);
  const auto pair = ed25519_keypair_from_seed(seed);
  const auto other = ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{});
  const auto message = bytes_of("fenra");
  const Ed25519Signature signature = pair.sign(message);
  ASSERT_TRUE(ed25519_verify(pair.public_key(), message, signature));

  EXPECT_FALSE(ed25519_verify(pair.public_key(), bytes_of("fenrb"), signature));
  EXPECT_FALSE(ed25519_verify(other.public_key(), message, signature));
  for (std::size_t at : {0, 31, 32, 63}) {
    Ed25519Signature flipped = signature;
    flipped[at] ^= 0x01;
    EXPECT_FALSE(ed25519_verify(pair.public_key(), message, flipped)) << "bit flip at " << at;
  }
  std::vector<std::uint8_t> longer(signature.begin(), signature.end());
  longer.push_back(0);
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, longer));
  EXPECT_FALSE(ed25519_verify(pair.public_key(), message, std::span(signature).first(63)));
  EXPECT_FALSE(ed25519_verify(std::span(pair.public_key()).first(31), message, signature));
  EXPECT_FALSE(ed25519_verify({}, message, signature));

  // The key pair survives a move.
  auto moved = ed25519_keypair_from_seed(seed);
  const Ed25519KeyPair kept = std::move(moved);
  EXPECT_EQ(kept.sign(message), signature);
}

class SourceGuard {
 public:
  explicit SourceGuard(testing::OsRandomSource source) { testing::set_os_random_source(source); }
  ~SourceGuard() { testing::set_os_random_source(nullptr); }
};

int eagain_source(std::uint8_t*, std::size_t) { return EAGAIN; }

// FIPS 204's deterministic variant (rnd = 32 zero bytes) must reproduce the independent
// implementation's deterministic signatures bit for bit, without touching the random source.
TEST(MlDsa65SignDeterministic, ReproducesTheIndependentSignaturesWithoutRandomness) {
  const Value vectors = read_vectors("mldsa65.json");
  SourceGuard failing(eagain_source);
  int deterministic = 0;
  for (const Value& v : vectors.find("signatures")->as_array()) {
    if (v.find("hedged")->as_bool()) continue;
    SCOPED_TRACE("message " + text_at(v, "message"));
    ++deterministic;
    const auto pair = mldsa65_keypair_from_seed(bytes_at(v, "seed"));
    const auto message = bytes_at(v, "message");
    const auto signature = mldsa65_sign_deterministic(pair.signing_key(), message);
    EXPECT_EQ(base::hex_encode(signature), text_at(v, "signature"));
    EXPECT_EQ(mldsa65_sign_deterministic(pair.signing_key(), message), signature);
  }
  EXPECT_GE(deterministic, 2);
}

TEST(MlDsa65SignDeterministic, StillSignsAfterAFailedHealthTest) {
  EXPECT_EQ(test::run_in_child([] {
              const auto pair = mldsa65_keypair_from_seed(std::vector<std::uint8_t>(32, 9));
              const auto before = mldsa65_sign_deterministic(pair.signing_key(), bytes_of("m"));
              testing::set_os_random_source([](std::uint8_t* out, std::size_t len) {
                std::fill(out, out + len, std::uint8_t{0});
                return 0;
              });
              if (run_rng_startup_health_check() == std::nullopt) return std::string("passed");
              if (mldsa65_sign_deterministic(pair.signing_key(), bytes_of("m")) != before) {
                return std::string("signature changed");
              }
              return std::string();
            }),
            "");
}

}  // namespace
}  // namespace fenra::crypto
