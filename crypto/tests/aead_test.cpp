/*
 * Checks AES-256-GCM, XChaCha20-Poly1305 and ChaCha20-Poly1305 against fixed vectors, then checks
 * that altered input is refused. Sealed data is the ciphertext followed by a 16-byte tag, so a
 * flip in the first byte hits the text and one in the last byte hits the tag. The first two
 * ciphers report a refusal by throwing CryptoError, which expect_crypto_error compares down to the
 * exact text; the ChaCha20-Poly1305 open returns false instead.
 */
#include "fenra/crypto/aead.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "fenra/crypto/error.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::bytes_of;
using test::hex;
using test::unhex;

// Decodes hex into an array of the size the cipher calls take. A vector of the wrong length fails
// the test but is still copied within bounds, with zeros filling what is short.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex_text) {
  const auto bytes = unhex(hex_text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Passes when the call throws a CryptoError with this kind, operation and full message. Returning
// normally is recorded as a failure, and another exception type escapes to the test framework. The
// checks are non-fatal, so a loop of refusals goes on to its next case.
void expect_crypto_error(const std::function<void()>& call, CryptoError::Kind kind,
                         const std::string& operation, const std::string& display) {
  try {
    call();
    ADD_FAILURE() << "no error, expected " << display;
  } catch (const CryptoError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.operation(), operation);
    EXPECT_EQ(e.what(), display);
  }
}

// Test cases 13 to 16 of the GCM paper (McGrew and Viega), the 256-bit key ones; the
// sealed values were checked against python3-cryptography.
struct GcmCase {
  // Shown through SCOPED_TRACE when a check in this case fails.
  const char* name;
  // This and the fields below are hex text; an empty string stands for zero bytes.
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  // Ciphertext and tag in one string, 16 bytes longer than the plaintext.
  const char* sealed;
};

constexpr const char* kTcKey = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr const char* kTcNonce = "cafebabefacedbaddecaf888";
// Three full blocks and 12 bytes more, so the last block is partial. The tampering tests use it as
// well.
constexpr const char* kTcPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
    "b525b16aedf5aa0de657ba637b39";

// Cases 15 and 16 share key, nonce and their first 60 plaintext bytes, so their ciphertexts agree
// over those bytes. The tags differ, because the tag also covers the associated data and the
// lengths.
const GcmCase kGcmCases[] = {
    {"tc13 empty plaintext is the tag alone",
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"tc14 one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"tc15 four blocks", kTcKey, kTcNonce, "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828"
     "838c5f61e6393ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
    {"tc16 partial block with aad", kTcKey, kTcNonce, "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     kTcPlain60,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828"
     "838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, SealAndOpenMatchThePublishedVectors) {
  for (const auto& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    const auto key = fixed<kAes256GcmKeyBytes>(c.key);
    const auto nonce = fixed<kAes256GcmNonceBytes>(c.nonce);
    const auto aad = unhex(c.aad);
    const auto plaintext = unhex(c.plaintext);
    const auto sealed = unhex(c.sealed);
    // The calls without associated data can match a vector only when it has none; for case 16 they
    // would give a different tag.
    if (aad.empty()) {
      EXPECT_EQ(hex(aes256_gcm_seal(key, nonce, plaintext)), c.sealed);
      EXPECT_EQ(aes256_gcm_open(key, nonce, sealed), plaintext);
    }
    // An empty associated data is the same as none.
    EXPECT_EQ(hex(aes256_gcm_seal_with_aad(key, nonce, aad, plaintext)), c.sealed);
    EXPECT_EQ(aes256_gcm_open_with_aad(key, nonce, aad, sealed), plaintext);
    // The in-place forms write the same plaintext into the caller's buffer.
    std::vector<std::uint8_t> into(plaintext.size(), 0xee);
    if (aad.empty()) {
      aes256_gcm_open_into(key, nonce, sealed, into);
      EXPECT_EQ(into, plaintext);
      // Restores the filler, so the next open has to write the plaintext itself and cannot pass on
      // what the first one left.
      into.assign(plaintext.size(), 0xee);
    }
    aes256_gcm_open_with_aad_into(key, nonce, aad, sealed, into);
    EXPECT_EQ(into, plaintext);
  }
}

// The in-place open refuses a buffer of any other size than the plaintext's, and leaves no
// byte of a refused open in the buffer.
TEST(Aes256Gcm, OpenIntoRefusesAWrongBufferAndWipesItOnARefusal) {
  const auto key = fixed<kAes256GcmKeyBytes>(kTcKey);
  const auto nonce = fixed<kAes256GcmNonceBytes>(kTcNonce);
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto plaintext = unhex(kTcPlain60);
  auto sealed = aes256_gcm_seal_with_aad(key, nonce, aad, plaintext);
  // The message names several possible causes at once, so a caller cannot tell a wrong buffer size
  // from a bad tag.
  const std::string aad_refusal =
      "AES-256-GCM decrypt failed: AES-256-GCM open (with AAD) failed (tag mismatch, wrong AAD, "
      "or malformed ciphertext)";
  // One byte short, one byte long and empty: 59, 61 and 0 for this 60-byte plaintext. The sealed
  // data is still intact here, so the size alone causes the refusal.
  for (const std::size_t size : {plaintext.size() - 1, plaintext.size() + 1, std::size_t{0}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> out(size);
    expect_crypto_error([&] { aes256_gcm_open_with_aad_into(key, nonce, aad, sealed, out); },
                        CryptoError::Kind::AesGcm, "decrypt", aad_refusal);
  }
  sealed.back() ^= 0x01;  // the tag fails only after the whole ciphertext was deciphered
  // Filled with 0xee so that the zeros expected below must have been written by the refused open.
  std::vector<std::uint8_t> out(plaintext.size(), 0xee);
  expect_crypto_error([&] { aes256_gcm_open_with_aad_into(key, nonce, aad, sealed, out); },
                      CryptoError::Kind::AesGcm, "decrypt", aad_refusal);
  // Both leftover plaintext and an untouched buffer would fail this comparison.
  EXPECT_EQ(out, std::vector<std::uint8_t>(plaintext.size(), 0));
  // Empty input has no room for a tag. The form without associated data has its own, shorter
  // message.
  expect_crypto_error([&] { aes256_gcm_open_into(key, nonce, {}, out); },
                      CryptoError::Kind::AesGcm, "decrypt",
                      "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or "
                      "malformed ciphertext)");
}

TEST(Aes256Gcm, OpenRefusesEveryTamperingWithTheFixedTexts) {
  const auto key = fixed<kAes256GcmKeyBytes>(kTcKey);
  const auto nonce = fixed<kAes256GcmNonceBytes>(kTcNonce);
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto plaintext = unhex(kTcPlain60);
  const auto sealed = aes256_gcm_seal_with_aad(key, nonce, aad, plaintext);
  // Has the same ciphertext as sealed, since key, nonce and plaintext are equal, but another tag.
  // The "aad missing" case below therefore fails on the tag alone.
  const auto plain_sealed = aes256_gcm_seal(key, nonce, plaintext);

  const std::string plain_refusal =
      "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)";
  const std::string aad_refusal =
      "AES-256-GCM decrypt failed: AES-256-GCM open (with AAD) failed (tag mismatch, wrong AAD, "
      "or malformed ciphertext)";

  // Takes the vector by value, so the caller's original stays intact for the other cases.
  auto flipped = [](std::vector<std::uint8_t> v, std::size_t at) {
    v[at] ^= 0x01;
    return v;
  };
  // Key, nonce and associated data are each changed by a single bit, the smallest difference the
  // open has to notice.
  auto other_key = key;
  other_key[31] ^= 0x80;
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  const std::vector<std::uint8_t> wrong_aad = flipped(aad, 3);

  struct Refusal {
    const char* name;
    std::function<void()> call;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& display;
  };
  // The expected text follows from which open function is called, not from what was altered. The
  // lambdas capture by reference and run in the loop below, while those locals are still alive.
  const Refusal refusals[] = {
      {"ciphertext bit", [&] { aes256_gcm_open(key, nonce, flipped(plain_sealed, 0)); },
       plain_refusal},
      {"tag bit",
       [&] { aes256_gcm_open(key, nonce, flipped(plain_sealed, plain_sealed.size() - 1)); },
       plain_refusal},
      {"wrong key", [&] { aes256_gcm_open(other_key, nonce, plain_sealed); }, plain_refusal},
      {"wrong nonce", [&] { aes256_gcm_open(key, other_nonce, plain_sealed); }, plain_refusal},
      {"shorter than the tag",
       [&] { aes256_gcm_open(key, nonce, std::vector<std::uint8_t>(15, 0)); }, plain_refusal},
      {"empty", [&] { aes256_gcm_open(key, nonce, {}); }, plain_refusal},
      {"aad missing", [&] { aes256_gcm_open(key, nonce, sealed); }, plain_refusal},
      {"wrong aad", [&] { aes256_gcm_open_with_aad(key, nonce, wrong_aad, sealed); }, aad_refusal},
      {"aad ciphertext bit",
       [&] { aes256_gcm_open_with_aad(key, nonce, aad, flipped(sealed, 10)); }, aad_refusal},
      {"aad truncated",
       [&] {
         // Dropping the last byte moves the tag boundary: the final 16 bytes are now the last
         // ciphertext byte and 15 bytes of the real tag.
         aes256_gcm_open_with_aad(key, nonce, aad,
                                  std::span<const std::uint8_t>(sealed).first(sealed.size() - 1));
       },
       aad_refusal},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    expect_crypto_error(r.call, CryptoError::Kind::AesGcm, "decrypt", r.display);
  }
}

TEST(Aes256Gcm, RoundTripsLengthsAroundTheBlockSize) {
  const auto key = fixed<kAes256GcmKeyBytes>(kTcKey);
  const auto nonce = fixed<kAes256GcmNonceBytes>(kTcNonce);
  // 15, 16 and 17 sit on both sides of the 16-byte block; 4095 and 65536 repeat the check on long
  // input, with and without a partial last block.
  for (std::size_t n : {1u, 15u, 16u, 17u, 4095u, 65536u}) {
    std::vector<std::uint8_t> plaintext(n);
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so swapped
    // or repeated neighbouring blocks would show.
    for (std::size_t i = 0; i < n; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto sealed = aes256_gcm_seal_with_aad(key, nonce, bytes_of("ctx"), plaintext);
    // Sealing adds the tag and no padding: 17 bytes become 33. A wrong size ends the test before
    // the open is tried.
    ASSERT_EQ(sealed.size(), n + kAes256GcmTagBytes);
    EXPECT_EQ(aes256_gcm_open_with_aad(key, nonce, bytes_of("ctx"), sealed), plaintext) << n;
  }
}

// pycryptodome's XChaCha20-Poly1305 (its tag for the draft-irtf-cfrg-xchacha A.3.1 inputs with
// their associated data is that draft's c0875924c1c7987947deafd8780acf49); here without it.
TEST(XChaCha20Poly1305, SealAndOpenMatchAnIndependentImplementation) {
  std::array<std::uint8_t, kXChaCha20Poly1305KeyBytes> key{};
  // Counting bytes, 80 to 9f for the key and 40 to 57 for the 24-byte nonce, so a misplaced byte
  // changes the result.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  std::array<std::uint8_t, kXChaCha20Poly1305NonceBytes> nonce{};
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const std::string message =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const std::string expected =
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4e"
      "da7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2"
      "383565d3fff921f9664c97637da9768812f615c68b13b52ef7e62efbf45089db18f9c8a3f0e41e5f";

  const auto sealed = xchacha20poly1305_seal(key, nonce, bytes_of(message));
  EXPECT_EQ(hex(sealed), expected);
  const auto opened = xchacha20poly1305_open(key, nonce, sealed);
  EXPECT_EQ(std::string(opened.begin(), opened.end()), message);

  // An empty message seals to the 16-byte tag alone, and opening that tag gives an empty result
  // instead of an error.
  EXPECT_EQ(hex(xchacha20poly1305_seal(key, nonce, {})), "1dac8f73146d1e9da796cb7f7221a5df");
  EXPECT_TRUE(
      xchacha20poly1305_open(key, nonce, unhex("1dac8f73146d1e9da796cb7f7221a5df")).empty());
}

TEST(XChaCha20Poly1305, OpenRefusesTamperingWithTheFixedText) {
  std::array<std::uint8_t, kXChaCha20Poly1305KeyBytes> key{};
  key.fill(0x42);
  std::array<std::uint8_t, kXChaCha20Poly1305NonceBytes> nonce{};
  nonce.fill(0x24);
  const auto sealed = xchacha20poly1305_seal(key, nonce, bytes_of("secret"));
  const std::string refusal =
      "XChaCha20-Poly1305 open failed: XChaCha20-Poly1305 open failed (tag mismatch or malformed "
      "ciphertext)";

  auto other_key = key;
  other_key[0] ^= 1;
  auto other_nonce = nonce;
  // The last nonce byte is changed, which shows that the nonce is used to its full 24 bytes.
  other_nonce[23] ^= 1;
  // Walks through all 22 bytes, 6 of ciphertext and 16 of tag, so no position may go
  // unauthenticated.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    auto tampered = sealed;
    tampered[at] ^= 0x20;
    expect_crypto_error([&] { xchacha20poly1305_open(key, nonce, tampered); },
                        CryptoError::Kind::Xchacha, "open", refusal);
  }
  expect_crypto_error([&] { xchacha20poly1305_open(other_key, nonce, sealed); },
                      CryptoError::Kind::Xchacha, "open", refusal);
  expect_crypto_error([&] { xchacha20poly1305_open(key, other_nonce, sealed); },
                      CryptoError::Kind::Xchacha, "open", refusal);
  // One byte less than a tag: refused with the same text as a mismatch.
  expect_crypto_error([&] { xchacha20poly1305_open(key, nonce, std::vector<std::uint8_t>(15, 0)); },
                      CryptoError::Kind::Xchacha, "open", refusal);
}

// RFC 8439 section 2.8.2: the AEAD construction's published example.
TEST(ChaCha20Poly1305, SealAndOpenMatchThePublishedExample) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const auto nonce = test::unhex("070000004041424344454647");
  const auto aad = test::unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
      "sunscreen would be it.";
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  // These fixed-size views do not check the vectors behind them, so key must hold 32 bytes and the
  // nonce hex must decode to 12.
  const std::span<const std::uint8_t, 32> k(key.data(), 32);
  const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
  const auto sealed = chacha20poly1305_seal(k, n, aad, test::bytes_of(plain));
  EXPECT_EQ(test::hex(sealed), expected);
  std::vector<std::uint8_t> out;
  // Fatal on failure, because the next line reads the plaintext that this call stores in out.
  ASSERT_TRUE(chacha20poly1305_open(k, n, aad, sealed, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), plain);
  // Any flipped bit of the text, the tag or the associated data is refused and yields nothing.
  for (std::size_t at : {std::size_t{0}, sealed.size() - 1}) {
    auto bad = sealed;
    bad[at] ^= 1;
    EXPECT_FALSE(chacha20poly1305_open(k, n, aad, bad, out));
    // In the first round out still holds the plaintext of the successful open, so being empty
    // shows that a refusal clears it.
    EXPECT_TRUE(out.empty());
  }
  auto bad_aad = aad;
  // The sealed bytes are untouched here; the changed associated data alone must make the tag fail.
  bad_aad[0] ^= 1;
  EXPECT_FALSE(chacha20poly1305_open(k, n, bad_aad, sealed, out));
  // Fifteen bytes cannot hold a tag, and the answer is again false, not an exception.
  EXPECT_FALSE(chacha20poly1305_open(k, n, aad, std::span<const std::uint8_t>(sealed).first(15), out));
}

}  // namespace
}  // namespace fenra::crypto
