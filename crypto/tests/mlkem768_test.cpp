/*
 * Checks ML-KEM-768 key derivation, encapsulation and decapsulation against stored vectors, and
 * then with round trips, wrong lengths and a failed random source. The 64-byte seed serves as the
 * private key: it gives the pair, is passed to decapsulation directly, or is expanded once into a
 * held key, and these routes have to agree. Encapsulation with a given message is deterministic
 * and can be compared with the vectors; the form that draws its own message is tested for refusals
 * and round trips. Errors are compared as a pair of kind and text, which error_of collects.
 */
#include "fenra/crypto/mlkem768.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/rng.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::hex_encode;
using base::json::Value;
using test::bytes_member;
using test::string_member;
using test::zero_source;
using Bytes = std::vector<std::uint8_t>;

// Turns the vector's message into the fixed-size array that encapsulation takes. The message must
// hold at most 32 bytes, as the copy writes as many as it finds; a shorter one would be followed
// by zeros.
std::array<std::uint8_t, 32> message_at(const Value& object) {
  const Bytes bytes = bytes_member(object, "message");
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Sets 12-bit coefficient `index` of the encoded vector t (two coefficients per three bytes,
// little-endian), the same edit the vector generator makes.
MlKem768EncapsulationKey with_coefficient(MlKem768EncapsulationKey key, std::size_t index,
                                          std::uint16_t value) {
  // Each pair of coefficients takes three bytes, so the pair of index 767 starts at 383 * 3 = 1149
  // and ends at 1151, the last byte of the vector.
  const std::size_t at = index / 2 * 3;
  if (index % 2 == 0) {
    // An even coefficient has its low 8 bits in the first byte and its high 4 bits in the low half
    // of the second. The other half belongs to the odd neighbour and is kept.
    key[at] = value & 0xff;
    key[at + 1] = (key[at + 1] & 0xf0) | (value >> 8);
  } else {
    // An odd coefficient is the mirror image: its low 4 bits go into the high half of the middle
    // byte, its high 8 bits fill the third. For 3328 = 0xd00 that is a zero half and then 0xd0.
    key[at + 1] = (key[at + 1] & 0x0f) | ((value & 0x0f) << 4);
    key[at + 2] = value >> 4;
  }
  return key;
}

// Runs `op` and returns the CryptoError's kind and display; fails the test when nothing throws.
std::pair<CryptoError::Kind, std::string> error_of(const std::function<void()>& op) {
  // Catches CryptoError alone; an exception of another type passes through and fails the test by
  // itself.
  try {
    op();
  } catch (const CryptoError& e) {
    return {e.kind(), e.what()};
  }
  ADD_FAILURE() << "no error";
  return {};
}

TEST(MlKem768, KeysEncapsulationsAndDecapsulationsMatchTheIndependentImplementation) {
  const Value vectors = test::load_vectors("mlkem768.json");
  for (const Value& v : vectors.find("keys")->as_array()) {
    SCOPED_TRACE("seed " + string_member(v, "seed"));
    const MlKem768KeyPair pair = mlkem768_keypair_from_seed(bytes_member(v, "seed"));
    EXPECT_EQ(hex_encode(sha256(pair.encapsulation_key)),
              string_member(v, "encapsulation_key_sha256"));
    // The pair keeps the seed itself as its private half, so this must be the input unchanged.
    EXPECT_EQ(hex_encode(pair.decapsulation_key_seed.bytes()), string_member(v, "seed"));
  }
  const auto& encapsulations = vectors.find("encapsulations")->as_array();
  // An exact count, so that vectors lost from the file are noticed before the loop runs.
  ASSERT_EQ(encapsulations.size(), 4u);
  for (const Value& v : encapsulations) {
    SCOPED_TRACE("seed " + string_member(v, "seed"));
    const Bytes seed = bytes_member(v, "seed");
    const MlKem768KeyPair pair = mlkem768_keypair_from_seed(seed);
    // With the message given instead of drawn, ciphertext and secret are fixed by the vector and
    // can be compared exactly.
    const MlKem768Encapsulation enc =
        mlkem768_encapsulate_with_message(pair.encapsulation_key, message_at(v));
    EXPECT_EQ(hex_encode(sha256(enc.ciphertext)), string_member(v, "ciphertext_sha256"));
    EXPECT_EQ(hex_encode(enc.shared_secret.bytes()), string_member(v, "shared_secret"));
    // Decapsulation starts from the seed and must arrive at the secret that encapsulation
    // produced, which is why both are held against the same vector entry.
    EXPECT_EQ(hex_encode(mlkem768_decapsulate(seed, enc.ciphertext).bytes()),
              string_member(v, "shared_secret"));
    // The key expanded once derives the same encapsulation key and decapsulates alike.
    const MlKem768DecapsulationKey held(seed);
    EXPECT_EQ(held.encapsulation_key(), pair.encapsulation_key);
    EXPECT_EQ(hex_encode(held.decapsulate(enc.ciphertext).bytes()),
              string_member(v, "shared_secret"));
  }
}

// An altered ciphertext is not an error: decapsulation returns the key derived from z, which
// the independent implementation must agree on.
TEST(MlKem768, TamperedCiphertextsGiveTheImplicitRejectionKey) {
  const Value vectors = test::load_vectors("mlkem768.json");
  const auto& cases = vectors.find("implicit_rejections")->as_array();
  ASSERT_GE(cases.size(), 3u);
  for (const Value& v : cases) {
    const Bytes seed = bytes_member(v, "seed");
    const MlKem768KeyPair pair = mlkem768_keypair_from_seed(seed);
    MlKem768Encapsulation enc =
        mlkem768_encapsulate_with_message(pair.encapsulation_key, message_at(v));
    // The JSON number is kept as text and is parsed here. It is an offset into the ciphertext and
    // has to lie inside it, since the next line indexes without a check.
    const auto at = std::stoul(v.find("byte")->as_number().text);
    // The mask must not be zero: the ciphertext would then stay valid and give the real secret.
    enc.ciphertext[at] ^= static_cast<std::uint8_t>(std::stoul(v.find("xor")->as_number().text));
    SCOPED_TRACE("byte " + std::to_string(at));
    const MlKem768SharedSecret rejected = mlkem768_decapsulate(seed, enc.ciphertext);
    EXPECT_EQ(hex_encode(rejected.bytes()), string_member(v, "shared_secret"));
    EXPECT_EQ(hex_encode(MlKem768DecapsulationKey(seed).decapsulate(enc.ciphertext).bytes()),
              string_member(v, "shared_secret"));
    // Returning the real secret would mean the alteration went unnoticed. The caller gets no
    // error, so the two sides find out by holding different keys.
    EXPECT_NE(hex_encode(rejected.bytes()), hex_encode(enc.shared_secret.bytes()));
  }
}

// A coefficient of the public key must be below q = 3329, although 12 bits can hold values up to
// 4095. Each vector plants one value that the length check cannot catch and expects both
// encapsulation functions to refuse it.
TEST(MlKem768, EncapsulationRefusesUnreducedCoefficients) {
  const Value vectors = test::load_vectors("mlkem768.json");
  const auto& cases = vectors.find("unreduced_encapsulation_keys")->as_array();
  ASSERT_EQ(cases.size(), 4u);
  // The message does not matter here, since the key is refused whatever it is.
  const std::array<std::uint8_t, 32> m{};
  for (const Value& v : cases) {
    const auto index = std::stoul(v.find("coefficient")->as_number().text);
    const auto value = static_cast<std::uint16_t>(std::stoul(v.find("value")->as_number().text));
    SCOPED_TRACE("coefficient " + std::to_string(index) + " = " + std::to_string(value));
    const auto key = with_coefficient(
        mlkem768_keypair_from_seed(bytes_member(v, "seed")).encapsulation_key, index, value);
    const std::pair<CryptoError::Kind, std::string> invalid{
        CryptoError::Kind::InvalidPublicKey, "Invalid public key: ML-KEM-768 pubkey invalid"};
    // The drawing form and the form with a given message are separate entry points, so each must
    // show the same refusal.
    EXPECT_EQ(error_of([&] { mlkem768_encapsulate(key); }), invalid);
    EXPECT_EQ(error_of([&] { mlkem768_encapsulate_with_message(key, m); }), invalid);
  }
  // q - 1 is reduced; the 32 bytes of rho after the vector are not coefficients at all.
  auto key = mlkem768_keypair_from_seed(Bytes(64, 1)).encapsulation_key;
  // The largest allowed value in the last coefficient, index 767, tests the bound and the end of
  // the vector together: a check that stopped at q - 1 would throw here.
  EXPECT_NO_THROW(mlkem768_encapsulate(with_coefficient(key, 767, 3328)));
  // The last byte of the key belongs to rho, where 0xff is as good as any other value; a range
  // check that ran past the vector could trip over it.
  key.back() = 0xff;
  EXPECT_NO_THROW(mlkem768_encapsulate(key));
}

TEST(MlKem768, LengthsAreCheckedInOrderWithTheirTexts) {
  using Kind = CryptoError::Kind;
  // Several of the operations below capture this pair by reference, so it has to outlive the
  // table.
  const MlKem768KeyPair pair = mlkem768_keypair_from_seed(Bytes(64, 3));
  const Bytes ciphertext(1088, 0);
  struct Case {
    const char* name;
    std::function<void()> op;
    Kind kind;
    std::string text;
  };
  // Lengths one below and one above the right one show that the comparison is exact. Each
  // operation is stored as a function and does not run until the loop calls it, so building the
  // table throws nothing.
  const Case cases[] = {
      {"seed of 63", [] { mlkem768_keypair_from_seed(Bytes(63)); }, Kind::InvalidPrivateKey,
       "Invalid private key: ML-KEM-768 keygen seed wrong length (expected 64, got 63)"},
      {"seed of 0", [] { mlkem768_keypair_from_seed(Bytes()); }, Kind::InvalidPrivateKey,
       "Invalid private key: ML-KEM-768 keygen seed wrong length (expected 64, got 0)"},
      {"key of 1183", [&] { mlkem768_encapsulate(std::span(pair.encapsulation_key).first(1183)); },
       Kind::InvalidPublicKey,
       "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1183)"},
      {"key of 1185",
       [] { mlkem768_encapsulate_with_message(Bytes(1185), std::array<std::uint8_t, 32>{}); },
       Kind::InvalidPublicKey,
       "Invalid public key: ML-KEM-768 pubkey wrong length (expected 1184, got 1185)"},
      // The expanded 2400-byte form is refused by its length, before the ciphertext is looked at.
      {"expanded key", [] { mlkem768_decapsulate(Bytes(2400), Bytes(5)); }, Kind::InvalidPrivateKey,
       "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)"},
      {"ciphertext of 1087",
       [&] { mlkem768_decapsulate(pair.decapsulation_key_seed.bytes(), Bytes(1087)); },
       Kind::SerializationError,
       "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
      {"ciphertext of 1089",
       [&] { mlkem768_decapsulate(pair.decapsulation_key_seed.bytes(), Bytes(1089)); },
       Kind::SerializationError,
       "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1089)"},
      {"held key from the expanded form", [] { MlKem768DecapsulationKey held(Bytes(2400)); },
       Kind::InvalidPrivateKey,
       "Invalid private key: ML-KEM-768 privkey wrong length (expected 64, got 2400)"},
      {"held key, ciphertext of 1087",
       [&] { MlKem768DecapsulationKey(pair.decapsulation_key_seed.bytes()).decapsulate(Bytes(1087)); },
       Kind::SerializationError,
       "Serialization error: ML-KEM-768 ciphertext wrong length (expected 1088, got 1087)"},
  };
  for (const Case& c : cases) {
    // Kind and text are compared together, and the name tells which row failed.
    EXPECT_EQ(error_of(c.op), std::make_pair(c.kind, c.text)) << c.name;
  }
  // The 1088 zeros are not the result of any encapsulation here, but their length is right, so
  // decapsulation returns a secret and does not throw.
  EXPECT_NO_THROW(mlkem768_decapsulate(pair.decapsulation_key_seed.bytes(), ciphertext));
}

TEST(MlKem768, GeneratedKeysRoundTrip) {
  const MlKem768KeyPair pair = mlkem768_generate();
  const MlKem768KeyPair other = mlkem768_generate();
  // Two generated pairs must differ; equal ones would mean that the seed was not drawn afresh.
  EXPECT_NE(pair.encapsulation_key, other.encapsulation_key);
  // The seed is the whole key: it regenerates the same encapsulation key.
  EXPECT_EQ(mlkem768_keypair_from_seed(pair.decapsulation_key_seed.bytes()).encapsulation_key,
            pair.encapsulation_key);

  const MlKem768Encapsulation first = mlkem768_encapsulate(pair.encapsulation_key);
  const MlKem768Encapsulation second = mlkem768_encapsulate(pair.encapsulation_key);
  // The same key gives different ciphertexts because each call draws its own message.
  EXPECT_NE(first.ciphertext, second.ciphertext);
  EXPECT_EQ(
      hex_encode(
          mlkem768_decapsulate(pair.decapsulation_key_seed.bytes(), first.ciphertext).bytes()),
      hex_encode(first.shared_secret.bytes()));
}

// The latch is checked before anything else, so even a key of the wrong length gets the RNG
// refusal; operations that draw nothing keep working.
TEST(MlKem768, GenerationAndEncapsulationRefuseAfterAFailedHealthTest) {
  EXPECT_EQ(
      test::run_in_child([] {
        // Derived from a fixed seed, because generation itself will refuse once the check has
        // failed and the steps below still need a valid key.
        const MlKem768KeyPair pair = mlkem768_keypair_from_seed(Bytes(64, 8));
        // The source is not put back: the change and the failed latch both end with the child
        // process.
        testing::set_os_random_source(zero_source);
        CHILD_CHECK(run_rng_startup_health_check().has_value());
        const std::pair<CryptoError::Kind, std::string> refusal{
            CryptoError::Kind::RngHealthCheckFailed,
            "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; "
            "refusing ML-KEM keygen/encaps"};
        CHILD_CHECK(error_of([] { mlkem768_generate(); }) == refusal);
        CHILD_CHECK(error_of([&] { mlkem768_encapsulate(pair.encapsulation_key); }) == refusal);
        CHILD_CHECK(error_of([] { mlkem768_encapsulate(Bytes(3)); }) == refusal);

        // The message comes from the caller, 1 followed by 31 zeros, so nothing is drawn and the
        // failed check does not stand in the way. Decapsulation must then still recover the same
        // secret.
        const MlKem768Encapsulation enc = mlkem768_encapsulate_with_message(
            pair.encapsulation_key, std::array<std::uint8_t, 32>{1});
        const MlKem768SharedSecret secret =
            mlkem768_decapsulate(pair.decapsulation_key_seed.bytes(), enc.ciphertext);
        CHILD_CHECK(hex_encode(secret.bytes()) == hex_encode(enc.shared_secret.bytes()));
        return std::string();
      }),
      "");
}

}  // namespace
}  // namespace fenra::crypto
