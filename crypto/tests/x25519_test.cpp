/*
 * Checks X25519 public keys and shared secrets against a vector file and RFC 7748, then the random
 * key generation built on top. Known-answer tests need no randomness, while the generation tests
 * compare both sides of an exchange. The last two tests swap the operating-system random source to
 * reach the failure paths. The failed health test runs in a child process because its latched
 * outcome would otherwise stay with later tests in this process.
 */
#include "fenra/crypto/x25519.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::json::Value;
using test::eagain_source;
using test::SourceGuard;
using test::zero_source;
using Key = std::span<const std::uint8_t, kX25519KeyBytes>;

Value read_vectors(const std::string& name) {
  std::ifstream in(std::string(FENRA_TEST_DATA_DIR) + "/vectors/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return base::json::parse(text.str());
}

std::array<std::uint8_t, 32> key_at(const Value& object, std::string_view key) {
  const auto bytes = base::hex_decode(object.find(key)->as_string());
  std::array<std::uint8_t, 32> out{};
  // The size is checked before the copy, because a longer value would run past the end of the
  // 32-byte array.
  if (bytes.size() != out.size()) throw std::runtime_error("vector key is not 32 bytes");
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

bool all_zero(Key bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(X25519, KeysAndAgreementsMatchTheIndependentImplementation) {
  const Value vectors = read_vectors("x25519.json");
  for (const Value& v : vectors.find("keys")->as_array()) {
    const auto private_key = key_at(v, "private_key");
    EXPECT_EQ(x25519_public_key(private_key), key_at(v, "public_key"))
        << v.find("private_key")->as_string();
  }
  const auto& agreements = vectors.find("agreements")->as_array();
  // Without this minimum, an empty list would let the loop below pass with nothing checked.
  ASSERT_GE(agreements.size(), 5u);
  for (const Value& v : agreements) {
    const auto secret = x25519(key_at(v, "private_key"), key_at(v, "peer_public_key"));
    EXPECT_EQ(base::hex_encode(secret.bytes()), v.find("shared_secret")->as_string())
        << v.find("peer_public_key")->as_string();
  }
  // RFC 7748 section 6.1, the published answer itself.
  const auto alice =
      base::hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob_public =
      base::hex_decode("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Key has a fixed extent, so its conversion from a vector is explicit and requires exactly that
  // many bytes; the 64 hex digits above give 32.
  EXPECT_EQ(base::hex_encode(x25519(Key(alice), Key(bob_public)).bytes()),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}

// libsodium refuses to hand out the all-zero secret of a small-order peer; it is accepted here.
TEST(X25519, SmallOrderPeersGiveTheAllZeroSecret) {
  const Value vectors = read_vectors("x25519.json");
  const auto& peers = vectors.find("small_order_public_keys")->as_array();
  ASSERT_EQ(peers.size(), 7u);
  // Any private key will do here. X25519 clamps the scalar to a multiple of 8, and that multiple
  // takes a point of small order to the identity, whose encoding is zero. The random ephemeral
  // scalar below is clamped too, so its secret is also zero, while its public key comes from the
  // base point and is not.
  std::array<std::uint8_t, 32> own;
  own.fill(0x77);
  for (const Value& peer : peers) {
    const auto u = base::hex_decode(peer.as_string());
    EXPECT_TRUE(all_zero(x25519(own, Key(u)).bytes())) << peer.as_string();
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(Key(u));
    EXPECT_TRUE(all_zero(agreement.shared_secret.bytes())) << peer.as_string();
    EXPECT_FALSE(all_zero(agreement.ephemeral_public));
  }
}

TEST(X25519, GeneratedKeysAgreeWithEphemeralAgreement) {
  const X25519KeyPair pair = x25519_generate();
  const X25519KeyPair other = x25519_generate();
  EXPECT_NE(base::hex_encode(pair.private_key.bytes()),
            base::hex_encode(other.private_key.bytes()));
  EXPECT_EQ(pair.public_key, x25519_public_key(pair.private_key.bytes()));

  const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(pair.public_key);
  // Both sides must reach the same secret: here from the long-term private key and the ephemeral
  // public key, in the agreement from the reverse pair.
  EXPECT_EQ(base::hex_encode(x25519(pair.private_key.bytes(), agreement.ephemeral_public).bytes()),
            base::hex_encode(agreement.shared_secret.bytes()));
  const X25519EphemeralAgreement second = x25519_ephemeral_agree(pair.public_key);
  EXPECT_NE(second.ephemeral_public, agreement.ephemeral_public);
}

TEST(X25519, AFailingOsSourceSurfacesTheDrawError) {
  // The guard covers both draws and puts the normal source back even if the test leaves early. The
  // peer key is a constant, so preparing it needs no randomness.
  SourceGuard failing(eagain_source);
  const std::array<std::uint8_t, 32> peer{9};
  const std::function<void()> draws[] = {[] { x25519_generate(); },
                                         [&] { x25519_ephemeral_agree(peer); }};
  for (const auto& draw : draws) {
    try {
      draw();
      ADD_FAILURE() << "drew a key without randomness";
    } catch (const CryptoError& e) {
      EXPECT_EQ(e.kind(), CryptoError::Kind::SerializationError);
      // The full text is compared, so the source's return value must reach the message as an
      // operating-system error; 11 is EAGAIN on Linux.
      EXPECT_STREQ(
          e.what(),
          "Serialization error: OsRng fill: Resource temporarily unavailable (os error 11)");
    }
  }
}

// True only for the health-check error with this exact text. A draw that succeeds and a
// CryptoError of another kind both give false. Other exceptions pass through, and run_in_child
// reports them.
template <typename Draw>
bool refused_by_latch(Draw draw) {
  try {
    draw();
  } catch (const CryptoError& e) {
    return e.kind() == CryptoError::Kind::RngHealthCheckFailed &&
           std::string(e.what()) ==
               "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; "
               "refusing X25519 keygen";
  }
  return false;
}

TEST(X25519, KeyGenerationRefusesAfterAFailedHealthTest) {
  EXPECT_EQ(test::run_in_child([] {
              // The order matters: the zero source must be in place before the health check runs,
              // and the check must latch the failure before the draws are tried. No guard restores
              // the source, since the child exits after the check. CHILD_CHECK returns a
              // std::string, so the final return must have that type too for the lambda's return
              // type to be deduced.
              testing::set_os_random_source(zero_source);
              CHILD_CHECK(run_rng_startup_health_check().has_value());
              CHILD_CHECK(rng_health_latch() == RngLatch::Failed);
              CHILD_CHECK(refused_by_latch([] { x25519_generate(); }));
              CHILD_CHECK(refused_by_latch(
                  [] { x25519_ephemeral_agree(std::array<std::uint8_t, 32>{9}); }));
              // Agreement with a given private key draws nothing and still works.
              const std::array<std::uint8_t, 32> own{1, 2, 3};
              const auto peer = x25519_public_key(std::array<std::uint8_t, 32>{4, 5, 6});
              CHILD_CHECK(!all_zero(x25519(own, peer).bytes()));
              return std::string();
            }),
            "");
}

}  // namespace
}  // namespace fenra::crypto
