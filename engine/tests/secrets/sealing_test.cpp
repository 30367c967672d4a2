// The sealing facade against independent answers: PBKDF2-HMAC-SHA-256 on RFC 7914's published
// vectors, and one sealed secret whose derived key, ciphertext, content HMAC and direct form
// were computed by python3-cryptography (make_sealing_vector.py beside this file).

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/engine/secrets/secrets_crypto.hpp"
#include "fenra/store/secrets.hpp"

namespace fenra::engine::secrets {
namespace {

using store::secrets::SecretsError;

// Builds n bytes that count up from first, so counting(0x40, 12) is 40..4b. Values wrap to 00
// after ff.
std::vector<std::uint8_t> counting(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), first);
  return out;
}

// Copies the characters without a terminating zero, which would otherwise become part of the
// password or plaintext.
std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Asking for 64 bytes makes PBKDF2 join two 32-byte SHA-256 blocks, so the block counter is
// checked as well as the iteration loop.
TEST(SecretSealing, Pbkdf2MatchesRfc7914Vectors) {
  struct Case {
    const char* password;
    const char* salt;
    std::uint32_t iterations;
    const char* hex;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b3"
       "9d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b"
       "51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::hex_encode(crypto::pbkdf2_hmac_sha256(text_bytes(c.password),
                                                          text_bytes(c.salt), c.iterations, 64)),
              c.hex)
        << c.password;
  }
}

// Master key 00..1f, salt 20..3f, nonce 40..4b, plaintext "sk-live-4f9a1c2e".
constexpr const char* kDerivedKey =
    "26fa209453a1e4357e4966153cbb6a239de70e5044a2df3d1ae093d0822b662f";
// These 32 bytes are 16 of ciphertext, as long as the plaintext, followed by the 16-byte GCM tag.
constexpr const char* kSealed = "5fb327b57ff607057f7e84e626022cf3f381c28dc1b01aba867230a3a7e5716b";
// Depends on the master key and plaintext alone, with no salt or nonce, which is why equal secrets
// can be recognised under one key.
constexpr const char* kContentHmac =
    "4c74ba1612a34b3f974ae9fe641ff25d5270138937713de08f2e6005d6e52d8e";

// Follows the path of a stored secret: master key and salt give the secret's own key, and that key
// with the nonce seals the text. Fixed inputs make each stage comparable with the outside answer,
// so a failure shows which stage moved.
TEST(SecretSealing, SealsAsTheOracleDoes) {
  const auto master = counting(0x00, 32);
  const auto salt = counting(0x20, 32);
  const auto nonce = counting(0x40, 12);
  const auto plaintext = text_bytes("sk-live-4f9a1c2e");

  const auto key = derive_secret_key(master, salt);
  EXPECT_EQ(base::hex_encode(key), kDerivedKey);
  const auto sealed = aes_gcm_encrypt(key, nonce, plaintext);
  EXPECT_EQ(base::hex_encode(sealed), kSealed);
  EXPECT_EQ(aes_gcm_decrypt(key, nonce, sealed), plaintext);
  EXPECT_EQ(base::hex_encode(compute_content_hmac(master, "sk-live-4f9a1c2e")), kContentHmac);

  // Any flipped bit of the sealed value (ciphertext or tag) is refused.
  for (std::size_t bit = 0; bit < sealed.size() * 8; bit += 37) {
    // The sealed value has 256 bits, so a step of 37 gives seven flips: 0, 37, 74 and 111 in the
    // ciphertext, 148, 185 and 222 in the tag. Bit 37, for example, is bit 5 of byte 4.
    auto altered = sealed;
    altered[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    try {
      aes_gcm_decrypt(key, nonce, altered);
      ADD_FAILURE() << "bit " << bit << " went unnoticed";
    } catch (const SecretsError& error) {
      EXPECT_EQ(error.kind(), SecretsError::Kind::Crypto);
      EXPECT_EQ(std::string(error.what()).rfind("crypto: aes-gcm decrypt: ", 0), 0u);
    }
  }
}

// Where a case passes two wrong lengths, the message must name the first parameter: the master key
// comes before the salt, and the key before the nonce.
TEST(SecretSealing, LengthsAreCheckedInOrderBeforeAnyWork) {
  // Only the sizes of these buffers matter, as the calls are refused before the contents are used.
  const std::vector<std::uint8_t> short16(16), key32(32), nonce12(12), nonce8(8);
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* text;
  };
  const Case cases[] = {
      {"short master first", [&] { derive_secret_key(short16, short16); },
       "invalid argument: master_key must be 32 bytes (got 16)"},
      {"short salt", [&] { derive_secret_key(key32, short16); },
       "invalid argument: salt must be 32 bytes (got 16)"},
      {"short key first", [&] { aes_gcm_encrypt(short16, nonce8, {}); },
       "invalid argument: key must be 32 bytes (got 16)"},
      {"short nonce", [&] { aes_gcm_decrypt(key32, nonce8, key32); },
       "invalid argument: nonce must be 12 bytes (got 8)"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name;
    } catch (const SecretsError& error) {
      EXPECT_EQ(error.kind(), SecretsError::Kind::InvalidArgument) << c.name;
      // what() returns a C string, so STREQ compares the text where EXPECT_EQ would compare two
      // pointers.
      EXPECT_STREQ(error.what(), c.text) << c.name;
    }
  }
}

// Equal inputs must give equal HMACs, because duplicate detection rests on that, while a change to
// either the key or the text must show.
TEST(SecretSealing, ContentHmacFollowsPlaintextAndMasterKey) {
  const auto master = counting(0x00, 32);
  const auto other = counting(0x01, 32);
  EXPECT_EQ(compute_content_hmac(master, "abc"), compute_content_hmac(master, "abc"));
  EXPECT_NE(compute_content_hmac(master, "abc"), compute_content_hmac(other, "abc"));
  EXPECT_NE(compute_content_hmac(master, "abc"), compute_content_hmac(master, "abd"));
  // A repeated salt would give two secrets under one master key the same derived key.
  EXPECT_NE(generate_secret_salt(), generate_secret_salt());
  // Twelve bytes is the one nonce length that aes_gcm_encrypt and aes_gcm_decrypt accept.
  EXPECT_EQ(generate_secret_nonce().size(), 12u);
}

}  // namespace
}  // namespace fenra::engine::secrets
