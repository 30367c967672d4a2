/*
 * Checks that a seed held in blob storage yields the published X25519 and ML-KEM-768 keys and can
 * answer handshakes made against them. The fixture stores a known seed, custody_self_enc_pubkeys
 * derives the public side, the crypto functions play the initiator, and kex_respond must reach the
 * same session key from the encoded message. A second test walks through the refusals and uses an
 * empty storage and one with an oversized seed to show which check comes first.
 */
#include "fenra/keyring/self_enc_custody.hpp"

#include <gtest/gtest.h>

#include "fenra/base/encoding.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/software_blob_storage.hpp"
#include "temp_dir.hpp"

namespace fenra::keyring {
namespace {

using test::expect_throws;
using test::pattern;
using test::TempDir;
using Kind = KeyringError::Kind;

std::array<std::uint8_t, 32> seed_of(std::uint8_t value) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(value);
  return seed;
}

// Decodes a key of fixed size. A wrong length is reported without stopping, and the min() then
// keeps the copy inside both buffers: 30 decoded bytes with N = 32 leave the last two at zero.
template <std::size_t N>
std::array<std::uint8_t, N> decoded(const std::string& b64) {
  const auto bytes = base::base64_decode(b64);
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::string hex(const crypto::SessionKey& key) { return base::hex_encode(key.bytes()); }

class SelfEncCustody : public ::testing::Test {
 protected:
  SelfEncCustody() : storage_("node", dir_.path()) {
    storage_.store_blob(kSealedEd25519SeedBlob, seed_of(0x21));
  }
  // Must stay above storage_, whose initializer reads this path; the reverse destruction order
  // also keeps the directory object alive until the storage is gone.
  TempDir dir_;
  SoftwareSecureBlobStorage storage_;
};

TEST_F(SelfEncCustody, PublishedKeysAreTheSeedsDerivationAndAnswerHandshakes) {
  const crypto::SelfEncPublicKeysB64 published = custody_self_enc_pubkeys(storage_);
  EXPECT_EQ(published, crypto::self_enc_public_keys_from_seed(seed_of(0x21)));

  const auto x25519 = decoded<32>(published.x25519_base64);
  const auto ek = base::base64_decode(published.ml_kem_768_base64);
  const crypto::HybridKexInitiation hybrid = crypto::kex_initiate(x25519, ek);
  // The responder gets just the storage and the encoded message, so equal keys show that both the
  // JSON form and the private keys derived from the stored seed fit the initiator's side.
  EXPECT_EQ(hex(kex_respond(storage_, crypto::encode_hybrid_handshake_json(hybrid.message))),
            hex(hybrid.session_key));
  const crypto::ClassicalKexInitiation classical = crypto::kex_initiate_classical(x25519);
  EXPECT_EQ(hex(kex_respond(storage_, crypto::encode_classical_handshake_json(classical.message))),
            hex(classical.session_key));
}

TEST_F(SelfEncCustody, RefusalsInTheirOrder) {
  const auto x25519 = decoded<32>(custody_self_enc_pubkeys(storage_).x25519_base64);
  crypto::HybridHandshakeMsg short_ct =
      crypto::kex_initiate(
          x25519, base::base64_decode(custody_self_enc_pubkeys(storage_).ml_kem_768_base64))
          .message;
  // One byte short of the 1088 required. Cutting a genuine message leaves its other fields valid,
  // so the length is what gets refused.
  short_ct.mlkem768_ciphertext.resize(1087);

  TempDir empty_dir;
  SoftwareSecureBlobStorage empty("node", empty_dir.path());
  TempDir long_dir;
  SoftwareSecureBlobStorage long_seed("node", long_dir.path());
  long_seed.store_blob(kSealedEd25519SeedBlob, pattern(64, 3));

  // The choice of storage reveals the order. On the empty storage a numeric algorithm still gives
  // InvalidKey, so it is refused before the seed is loaded; an unknown name gives KeyNotFound
  // there, so the load precedes the match on the name.
  const struct {
    const char* what;
    // A reference, so each storage has to outlive the table.
    const SecureBlobStorage& storage;
    std::string handshake;
    Kind kind;
    std::string prefix;
  } cases[] = {
      {"not JSON", storage_, "{", Kind::InvalidKey, "Invalid key: handshake JSON: "},
      {"numeric algorithm, before the storage", empty, R"({"algorithm":7})", Kind::InvalidKey,
       "Invalid key: handshake missing `algorithm`"},
      {"an array", storage_, "[1]", Kind::InvalidKey, "Invalid key: handshake missing `algorithm`"},
      {"unknown algorithm, after the seed load", empty, R"({"algorithm":"x"})", Kind::KeyNotFound,
       ""},
      {"unknown algorithm", storage_, R"({"algorithm":"Hybrid-x25519-mlkem768-hkdf-sha256-v1"})",
       Kind::InvalidKey,
       "Invalid key: unsupported KEX algorithm `Hybrid-x25519-mlkem768-hkdf-sha256-v1`"},
      {"seed of 64 bytes", long_seed, R"({"algorithm":"x"})", Kind::InvalidKey,
       "Invalid key: sealed Ed25519 seed is 64 bytes, expected 32"},
      {"classical without its key", storage_, R"({"algorithm":"classical-x25519-hkdf-sha256-v1"})",
       Kind::InvalidKey, "Invalid key: classical handshake: missing field `x25519_ephemeral_pub`"},
      {"hybrid without its ciphertext", storage_,
       R"({"algorithm":"hybrid-x25519-mlkem768-hkdf-sha256-v1","x25519_ephemeral_pub":[0,0,0,)"
       R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
       Kind::InvalidKey, "Invalid key: hybrid handshake: missing field `mlkem768_ciphertext`"},
      {"1087-byte ciphertext", storage_, crypto::encode_hybrid_handshake_json(short_ct),
       Kind::InvalidKey,
       "Invalid key: KEX respond: hybrid_kex crypto: Serialization error: ML-KEM-768 ciphertext "
       "wrong length (expected 1088, got 1087)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = expect_throws<KeyringError>([&] { kex_respond(c.storage, c.handshake); });
    EXPECT_EQ(e.kind(), c.kind);
    // A search limited to position 0 is a prefix test. The empty prefix matches any text, which
    // leaves the kind as the real check for that row.
    EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
  }

  // The publishing call loads the same seed and must refuse a bad or missing one in the same way.
  auto e = expect_throws<KeyringError>([&] { custody_self_enc_pubkeys(long_seed); });
  EXPECT_STREQ(e.what(), "Invalid key: sealed Ed25519 seed is 64 bytes, expected 32");
  e = expect_throws<KeyringError>([&] { custody_self_enc_pubkeys(empty); });
  EXPECT_EQ(e.kind(), Kind::KeyNotFound);
}

}  // namespace
}  // namespace fenra::keyring
