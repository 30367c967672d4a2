/*
 * Checks HKDF, PBKDF2 and HMAC against entries of a JSON vector file, two published PBKDF2
 * vectors, and the limits on output length and iteration count. Two helpers carry the shared
 * checks: one compares derived bytes with a vector, directly or through their SHA-256 digest, and
 * the other runs a call that must throw and compares the error's kind and text. The vector loops
 * take their inputs and lengths from the file, so a further entry of the same shape needs no new
 * code.
 */
#include "fenra/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::bytes_member;
using test::hex;
using test::integer_member;
using test::load_vectors;
using test::member;
using test::string_member;

// Compares an output with the vector's "okm", or with "okm_sha256" for the long outputs.
void expect_okm(const base::json::Value& v, const std::vector<std::uint8_t>& okm) {
  // A fatal assertion returns from this helper alone: the test is marked as failed, but the
  // caller's loop goes on to the next vector.
  ASSERT_EQ(okm.size(), static_cast<std::size_t>(integer_member(v, "length")));
  if (v.find("okm") != nullptr) {
    EXPECT_EQ(hex(okm), string_member(v, "okm"));
  } else {
    // This branch relies on sha256 itself, so a fault in the hash would also appear here as a
    // wrong derivation.
    EXPECT_EQ(hex(sha256(okm)), string_member(v, "okm_sha256"));
  }
}

// Runs a call that must throw a CryptoError of kind KdfParameter with exactly this display text.
// An exception of another type is not caught here and fails the test through the framework.
void expect_kdf_error(const std::function<void()>& call, const std::string& display) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << display;
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), CryptoError::Kind::KdfParameter);
    // The display argument is a std::string, so this compares characters although what() returns a
    // pointer.
    EXPECT_EQ(e.what(), display);
  }
}

TEST(Hkdf, MatchesIndependentVectorsForBothHashes) {
  const auto vectors = load_vectors("kdf.json");
  int sha2 = 0, sha3 = 0;
  for (const auto& v : member(vectors, "hkdf").as_array()) {
    SCOPED_TRACE(string_member(v, "hash") + " ikm=" + string_member(v, "ikm") +
                 " length=" + std::to_string(integer_member(v, "length")));
    const auto length = static_cast<std::size_t>(integer_member(v, "length"));
    if (string_member(v, "hash") == "sha256") {
      expect_okm(v, hkdf_sha256(bytes_member(v, "ikm"), bytes_member(v, "salt"),
                                bytes_member(v, "info"), length));
      ++sha2;
    } else {
      expect_okm(v, hkdf_sha3_256(bytes_member(v, "ikm"), bytes_member(v, "salt"),
                                  bytes_member(v, "info"), length));
      ++sha3;
    }
  }
  EXPECT_GT(sha2, 0);
  // Equal counts, with the first one above zero, show that both branches ran. A label other than
  // "sha256" lands in the SHA3-256 branch.
  EXPECT_EQ(sha2, sha3);
}

TEST(Hkdf, ExpandOnlyUsesTheSecretAsThePrk) {
  const auto vectors = load_vectors("kdf.json");
  ASSERT_FALSE(member(vectors, "hkdf_sha256_expand").as_array().empty());
  for (const auto& v : member(vectors, "hkdf_sha256_expand").as_array()) {
    const auto prk = bytes_member(v, "prk");
    // The check must come before the span, which is built from a pointer and a fixed count of 32
    // and would read past the end of a shorter secret.
    ASSERT_EQ(prk.size(), 32u);
    expect_okm(v, hkdf_sha256_expand(std::span<const std::uint8_t, 32>(prk.data(), 32),
                                     bytes_member(v, "info"),
                                     static_cast<std::size_t>(integer_member(v, "length"))));
  }
}

// HKDF numbers its output blocks with one byte starting at 1, so it can make at most 255 blocks.
// With 32-byte hashes that is 255 * 32 = 8160 bytes; 8161 would need block 256 and is refused.
TEST(Hkdf, OutputLengthLimits) {
  const std::vector<std::uint8_t> ikm(32, 7);
  const std::array<std::uint8_t, 32> prk{};
  EXPECT_TRUE(hkdf_sha256(ikm, {}, {}, 0).empty());
  EXPECT_TRUE(hkdf_sha3_256(ikm, {}, {}, 0).empty());
  EXPECT_EQ(hkdf_sha256(ikm, {}, {}, kHkdfMaxOutput).size(), 8160u);
  EXPECT_EQ(hkdf_sha3_256(ikm, {}, {}, kHkdfMaxOutput).size(), 8160u);

  const std::string sha2_error =
      "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output";
  expect_kdf_error([&] { hkdf_sha256(ikm, {}, {}, 8161); }, sha2_error);
  // The expand-only form reports the same text as the full SHA-256 form, so the name in the
  // message does not tell the two apart.
  expect_kdf_error([&] { hkdf_sha256_expand(prk, {}, 8161); }, sha2_error);
  expect_kdf_error(
      [&] { hkdf_sha3_256(ikm, {}, {}, 8161); },
      "KDF parameter error: hkdf_sha3_256: invalid number of blocks, too large output");
}

TEST(Pbkdf2HmacSha256, MatchesIndependentVectors) {
  const auto vectors = load_vectors("kdf.json");
  ASSERT_FALSE(member(vectors, "pbkdf2_hmac_sha256").as_array().empty());
  for (const auto& v : member(vectors, "pbkdf2_hmac_sha256").as_array()) {
    SCOPED_TRACE(string_member(v, "password"));
    const auto dk = pbkdf2_hmac_sha256(bytes_member(v, "password"), bytes_member(v, "salt"),
                                       static_cast<std::uint32_t>(integer_member(v, "iterations")),
                                       static_cast<std::size_t>(integer_member(v, "length")));
    EXPECT_EQ(hex(dk), string_member(v, "dk"));
  }
}

// The two PBKDF2-HMAC-SHA256 vectors RFC 7914 section 11 publishes, the second at 80000
// iterations: the count the password verifier's 100000 is nearest to.
TEST(Pbkdf2HmacSha256, MatchesRfc7914PublishedVectors) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* dk;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
       "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
       "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // 64 bytes take two blocks of 32, so the comparison also covers the second block index and the
    // joining of blocks.
    EXPECT_EQ(hex(pbkdf2_hmac_sha256(test::bytes_of(c.password), test::bytes_of(c.salt),
                                     c.iterations, 64)),
              c.dk);
  }
}

TEST(Pbkdf2HmacSha256, ZeroIterationsFailBeforeAnythingElse) {
  // Length 0 is included to show that the iteration count is checked before an empty output is
  // returned. With one iteration, as in the last line of this test, the same length succeeds.
  for (std::size_t length : {0, 32}) {
    expect_kdf_error([&] { pbkdf2_hmac_sha256(test::bytes_of("pw"), {}, 0, length); },
                     "KDF parameter error: pbkdf2_hmac_sha256: iters must be > 0");
  }
  EXPECT_TRUE(pbkdf2_hmac_sha256(test::bytes_of("pw"), {}, 1, 0).empty());
}

TEST(Hmac, MatchesIndependentVectorsForBothHashes) {
  const auto vectors = load_vectors("kdf.json");
  int count = 0;
  for (const auto& v : member(vectors, "hmac").as_array()) {
    SCOPED_TRACE(string_member(v, "hash") + " key=" + string_member(v, "key"));
    const auto key = bytes_member(v, "key");
    const auto message = bytes_member(v, "message");
    const auto tag = string_member(v, "hash") == "sha256" ? hmac_sha256(key, message)
                                                          : hmac_sha3_256(key, message);
    EXPECT_EQ(hex(tag), string_member(v, "tag"));
    ++count;
  }
  // The exact count shows that the loop ran; an empty list would otherwise pass without checking a
  // tag.
  EXPECT_EQ(count, 16);
}

}  // namespace
}  // namespace fenra::crypto
