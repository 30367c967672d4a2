#include "fenra/crypto/kdf.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::hex;
using test::load_vectors;

// Compares an output with the vector's "okm", or with "okm_sha256" for the long outputs.
void expect_okm(const test::Json& v, const std::vector<std::uint8_t>& okm) {
  ASSERT_EQ(okm.size(), static_cast<std::size_t>(v["length"].integer));
  if (v.has("okm")) {
    EXPECT_EQ(hex(okm), v["okm"].string);
  } else {
    EXPECT_EQ(hex(sha256(okm)), v["okm_sha256"].string);
  }
}

void expect_kdf_error(const std::function<void()>& call, const std::string& display) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << display;
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), CryptoError::Kind::KdfParameter);
    EXPECT_EQ(e.what(), display);
  }
}

TEST(Hkdf, MatchesIndependentVectorsForBothHashes) {
  const auto vectors = load_vectors("kdf.json");
  int sha2 = 0, sha3 = 0;
  for (const auto& v : vectors["hkdf"].array) {
    SCOPED_TRACE(v["hash"].string + " ikm=" + v["ikm"].string +
                 " length=" + std::to_string(v["length"].integer));
    const auto length = static_cast<std::size_t>(v["length"].integer);
    if (v["hash"].string == "sha256") {
      expect_okm(v, hkdf_sha256(v["ikm"].bytes(), v["salt"].bytes(), v["info"].bytes(), length));
      ++sha2;
    } else {
      expect_okm(v, hkdf_sha3_256(v["ikm"].bytes(), v["salt"].bytes(), v["info"].bytes(), length));
      ++sha3;
    }
  }
  EXPECT_GT(sha2, 0);
  EXPECT_EQ(sha2, sha3);
}

TEST(Hkdf, ExpandOnlyUsesTheSecretAsThePrk) {
  const auto vectors = load_vectors("kdf.json");
  ASSERT_FALSE(vectors["hkdf_sha256_expand"].array.empty());
  for (const auto& v : vectors["hkdf_sha256_expand"].array) {
    const auto prk = v["prk"].bytes();
    ASSERT_EQ(prk.size(), 32u);
    expect_okm(
        v, hkdf_sha256_expand(std::span<const std::uint8_t, 32>(prk.data(), 32), v["info"].bytes(),
                              static_cast<std::size_t>(v["length"].integer)));
  }
}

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
  expect_kdf_error([&] { hkdf_sha256_expand(prk, {}, 8161); }, sha2_error);
  expect_kdf_error(
      [&] { hkdf_sha3_256(ikm, {}, {}, 8161); },
      "KDF parameter error: hkdf_sha3_256: invalid number of blocks, too large output");
}

TEST(Pbkdf2HmacSha256, MatchesIndependentVectors) {
  const auto vectors = load_vectors("kdf.json");
  ASSERT_FALSE(vectors["pbkdf2_hmac_sha256"].array.empty());
  for (const auto& v : vectors["pbkdf2_hmac_sha256"].array) {
    SCOPED_TRACE(v["password"].string);
    const auto dk = pbkdf2_hmac_sha256(v["password"].bytes(), v["salt"].bytes(),
                                       static_cast<std::uint32_t>(v["iterations"].integer),
                                       static_cast<std::size_t>(v["length"].integer));
    EXPECT_EQ(hex(dk), v["dk"].string);
  }
}

TEST(Pbkdf2HmacSha256, ZeroIterationsFailBeforeAnythingElse) {
  for (std::size_t length : {0, 32}) {
    expect_kdf_error([&] { pbkdf2_hmac_sha256(test::bytes_of("pw"), {}, 0, length); },
                     "KDF parameter error: pbkdf2_hmac_sha256: iters must be > 0");
  }
  EXPECT_TRUE(pbkdf2_hmac_sha256(test::bytes_of("pw"), {}, 1, 0).empty());
}

TEST(Hmac, MatchesIndependentVectorsForBothHashes) {
  const auto vectors = load_vectors("kdf.json");
  int count = 0;
  for (const auto& v : vectors["hmac"].array) {
    SCOPED_TRACE(v["hash"].string + " key=" + v["key"].string);
    const auto key = v["key"].bytes();
    const auto message = v["message"].bytes();
    const auto tag =
        v["hash"].string == "sha256" ? hmac_sha256(key, message) : hmac_sha3_256(key, message);
    EXPECT_EQ(hex(tag), v["tag"].string);
    ++count;
  }
  EXPECT_EQ(count, 16);
}

}  // namespace
}  // namespace fenra::crypto
