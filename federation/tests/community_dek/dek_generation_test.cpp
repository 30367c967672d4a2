// A community epoch's fresh DEK and its self-retention wrap: the wrap's layout, and the texts
// of a random source that refuses, for the key and for the wrap's nonce.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/community_dek/minting.hpp"

namespace fenra::federation::community_dek {
namespace {

int refusing_source(std::uint8_t*, std::size_t) { return EIO; }

// Swaps the process's random source for one that refuses, after the start-up health test has
// passed on the real one (a refusing source during that test would latch every draw closed).
class RefusingRandomness {
 public:
  RefusingRandomness() {
    EXPECT_EQ(crypto::run_rng_startup_health_check(), std::nullopt);
    crypto::testing::set_os_random_source(&refusing_source);
  }
  ~RefusingRandomness() { crypto::testing::set_os_random_source(nullptr); }
};

std::string refusal(const std::function<void()>& step) {
  try {
    step();
  } catch (const at_rest::AtRestCryptoError& error) {
    EXPECT_EQ(error.kind(), at_rest::AtRestCryptoError::Kind::Crypto);
    return error.what();
  }
  ADD_FAILURE() << "no at-rest crypto error";
  return {};
}

std::vector<std::uint8_t> bytes_of(const Dek& dek) {
  return {dek.bytes().begin(), dek.bytes().end()};
}

TEST(CommunityDekGeneration, AWrapIsSixtyBytesOfNonceCiphertextAndTagAndOpensToItsKey) {
  const Dek master = generate_dek();
  const Dek dek = generate_dek();
  EXPECT_NE(bytes_of(master), bytes_of(dek));
  const std::string first = at_rest::wrap_dek_for_persist(master.bytes(), dek.bytes());
  const std::string second = at_rest::wrap_dek_for_persist(master.bytes(), dek.bytes());
  EXPECT_NE(first, second);
  for (const std::string& wrap : {first, second}) {
    EXPECT_EQ(wrap.size(), 80u);
    EXPECT_EQ(base::base64_decode(wrap).size(), 60u);
    EXPECT_EQ(bytes_of(at_rest::unwrap_self_wrapped_dek(master.bytes(), wrap)), bytes_of(dek));
  }
  // The first twelve bytes are the nonce: the two wraps differ there.
  const std::vector<std::uint8_t> a = base::base64_decode(first);
  const std::vector<std::uint8_t> b = base::base64_decode(second);
  EXPECT_NE(std::vector<std::uint8_t>(a.begin(), a.begin() + 12),
            std::vector<std::uint8_t>(b.begin(), b.begin() + 12));
}

TEST(CommunityDekGeneration, ARefusingRandomSourceFailsTheKeyAndTheWrapWithTheirTexts) {
  const Dek master = generate_dek();
  const RefusingRandomness refusing;
  const std::string key = refusal([] { (void)generate_dek(); });
  EXPECT_EQ(key.rfind("at-rest crypto: random: ", 0), 0u) << key;
  EXPECT_NE(key.find("OsRng fill: "), std::string::npos) << key;
  EXPECT_NE(key.find("(os error 5)"), std::string::npos) << key;

  const std::string wrap =
      refusal([&] { (void)at_rest::wrap_dek_for_persist(master.bytes(), master.bytes()); });
  EXPECT_EQ(wrap.rfind("at-rest crypto: random nonce: ", 0), 0u) << wrap;
  EXPECT_NE(wrap.find("OsRng fill: "), std::string::npos) << wrap;
}

}  // namespace
}  // namespace fenra::federation::community_dek
