/*
 * Checks that a 32-byte DEK wrapped for a recipient opens with that recipient's keys and is
 * refused otherwise, for version 1 (X25519) and version 2 (X25519 with ML-KEM-768). Recipient
 * binds a fixed key set to the wrap and unwrap calls, and grant_error turns an expected exception
 * into a value whose kind, length and text can be compared. Vectors run in both directions, so
 * agreement does not rest on this implementation alone. The randomness test replaces the
 * process-wide random source, so it does its work through run_in_child.
 */
#include "fenra/crypto/key_grant.hpp"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/mlkem768.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using base::hex_encode;
using base::json::Value;
using test::bytes_member;
using test::hex;
using test::string_member;
using Bytes = std::vector<std::uint8_t>;
using Kind = KeyGrantError::Kind;

// Fills the fixed-size key and nonce fields from vector bytes. A wrong length fails the test
// without stopping it; the copy is limited to the shorter side and the remainder stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), N);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

std::array<std::uint8_t, 32> filled(std::uint8_t value) {
  std::array<std::uint8_t, 32> out;
  out.fill(value);
  return out;
}

// Catches KeyGrantError alone, so any other exception escapes to the caller. When nothing is
// thrown, the returned WrapUnverified error is a mere placeholder that could match an expected
// kind; the recorded failure is what makes the test fail.
KeyGrantError grant_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const KeyGrantError& error) {
    return error;
  }
  ADD_FAILURE() << "no KeyGrantError";
  return KeyGrantError::wrap_unverified();
}

// One recipient's full key set, fixed so that failures reproduce.
struct Recipient {
  X25519PrivateKey x25519_private;
  X25519PublicKey x25519_public;
  MlKem768KeyPair ml_kem;

  // The private key must be filled before the public key is computed from it. The same byte
  // repeated 64 times is the ML-KEM seed, so one fill value determines both key pairs, and
  // different recipients need different values.
  explicit Recipient(std::uint8_t fill) {
    std::fill(x25519_private.data(), x25519_private.data() + 32, fill);
    x25519_public = x25519_public_key(x25519_private.bytes());
    ml_kem = mlkem768_keypair_from_seed(Bytes(64, fill));
  }
  KeyGrantWrap wrap(std::span<const std::uint8_t, 32> dek) const {
    return wrap_dek_for_recipient(x25519_public, dek);
  }
  // Wrapping takes only the recipient's public halves; the private ones are used in the unwrap
  // methods.
  KeyGrantWrapV2 wrap_v2(std::span<const std::uint8_t, 32> dek) const {
    return wrap_dek_for_recipient_v2(x25519_public, ml_kem.encapsulation_key, dek);
  }
  GrantDek unwrap(const KeyGrantWrap& wrap) const {
    return unwrap_dek(x25519_private.bytes(), wrap);
  }
  // Besides the two private halves this passes the recipient's own encapsulation key, because the
  // version-2 KEK is derived over it as well.
  GrantDek unwrap_v2(const KeyGrantWrapV2& wrap) const {
    return unwrap_dek_v2(x25519_private.bytes(), ml_kem.decapsulation_key_seed.bytes(),
                         ml_kem.encapsulation_key, wrap);
  }
};

// Grants made by python3-cryptography (version 1) and by @noble/post-quantum with
// @noble/curves and @noble/hashes (version 2) open here.
TEST(KeyGrantVectors, IndependentlyMadeGrantsOpenHere) {
  const Value keys = test::load_vectors("keys.json");
  for (const Value& c : keys.find("grant_v1")->as_array()) {
    KeyGrantWrap wrap;
    wrap.ephemeral_public_key = array_of<32>(bytes_member(c, "ephemeral_public_key"));
    wrap.nonce = array_of<12>(bytes_member(c, "nonce"));
    wrap.ciphertext = bytes_member(c, "ciphertext");
    const auto secret = array_of<32>(bytes_member(c, "recipient_x25519_private"));
    // One comparison covers the key agreement, the KEK derivation and the AEAD: an error in any of
    // them would fail the tag or change the DEK.
    EXPECT_EQ(hex(unwrap_dek(secret, wrap).bytes()), string_member(c, "dek"));
  }

  const Value noble = test::load_vectors("key_grant_noble.json");
  for (const Value& c : noble.find("grant_v2")->as_array()) {
    const auto secret = array_of<32>(bytes_member(c, "recipient_x25519_private"));
    // Both ML-KEM halves are regenerated from the seed, so key generation has to agree with the
    // generator's as well.
    const MlKem768KeyPair ml_kem =
        mlkem768_keypair_from_seed(bytes_member(c, "recipient_ml_kem_seed"));
    KeyGrantWrapV2 wrap;
    wrap.ephemeral_x25519_public_key = array_of<32>(bytes_member(c, "ephemeral_x25519_public_key"));
    wrap.ml_kem_ciphertext = bytes_member(c, "ml_kem_ciphertext");
    wrap.nonce = array_of<12>(bytes_member(c, "nonce"));
    wrap.ciphertext = bytes_member(c, "ciphertext");

    // The KEK alone, from the generator's two secrets: catches a salt or IKM in another order
    // before the AEAD could hide which input differs.
    const GrantKek kek = key_grant_kek_v2(
        array_of<32>(bytes_member(c, "x25519_shared")),
        array_of<32>(bytes_member(c, "ml_kem_shared")), wrap.ephemeral_x25519_public_key,
        x25519_public_key(secret), wrap.ml_kem_ciphertext, ml_kem.encapsulation_key);
    // With this check passed, a failure in the unwrap below points at decapsulation, key agreement
    // or the AEAD rather than at the KDF.
    EXPECT_EQ(hex(kek.bytes()), string_member(c, "kek"));

    const std::string plaintext = string_member(c, "plaintext");
    // The plaintext is hex, so 64 digits are a full 32-byte DEK. The other vectors carry 16 bytes
    // and must be refused.
    if (plaintext.size() == 64) {
      EXPECT_EQ(hex(unwrap_dek_v2(secret, ml_kem.decapsulation_key_seed.bytes(),
                                  ml_kem.encapsulation_key, wrap)
                        .bytes()),
                plaintext);
      // A recipient prepared once opens the grant again and again.
      const GrantRecipientV2 held(secret, ml_kem.decapsulation_key_seed.bytes(),
                                  ml_kem.encapsulation_key);
      for (int round = 0; round < 2; ++round) EXPECT_EQ(hex(held.unwrap(wrap).bytes()), plaintext);
    } else {
      // A well-formed grant of a 16-byte plaintext: opened, then refused by its length.
      const KeyGrantError e = grant_error([&] {
        unwrap_dek_v2(secret, ml_kem.decapsulation_key_seed.bytes(), ml_kem.encapsulation_key,
                      wrap);
      });
      // This kind presupposes a valid tag, since the length is known only after decryption; a
      // failed tag would give WrapUnverified instead.
      EXPECT_EQ(e.kind(), Kind::UnexpectedPlaintextLength);
      EXPECT_EQ(e.plaintext_length(), 16u);
      EXPECT_STREQ(e.what(), "key_grant unwrap: expected 32-byte DEK, got 16 bytes");
    }
  }
}

// Returns everything the script prints. Standard error is merged into the output, so a Python
// traceback shows up in the failed comparison. If the pipe cannot be opened the result is empty,
// which also fails a caller expecting text.
std::string run_python(const std::string& script) {
  const std::string path = ::testing::TempDir() + "key_grant_open.py";
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before Python starts.
  std::ofstream(path) << script;
  FILE* pipe = ::popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
  std::string out;
  char buffer[256];
  while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// Our version-1 grants open under python3-cryptography's X25519, HKDF and AES-GCM. Our
// version-2 grants are written for the vector generator, which opens them with @noble (see
// tools/vectors/gen_key_grant_vectors.sh) when FENRA_KEY_GRANT_OURS_DIR names the directory.
TEST(KeyGrantVectors, OurGrantsOpenInTheIndependentImplementations) {
  std::string cases;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const Recipient recipient(i);
    // The DEKs are 0x41, 0x42 and 0x43 repeated, so a mix-up between cases would be noticed.
    const auto dek = filled(static_cast<std::uint8_t>(0x40 + i));
    const KeyGrantWrap wrap = recipient.wrap(dek);
    // Each case becomes one Python tuple, in the order in which the script's loop unpacks it:
    // private key, ephemeral key, nonce, ciphertext, DEK.
    cases += "    ('" + hex(recipient.x25519_private.bytes()) + "', '" +
             hex(wrap.ephemeral_public_key) + "', '" + hex(wrap.nonce) + "', '" +
             hex(wrap.ciphertext) + "', '" + hex(dek) + "'),\n";
  }
  // The script rebuilds the version-1 KEK from the recipient's side: HKDF-SHA256 over the shared
  // secret, salted with the ephemeral public key followed by the recipient's own. Swapping those
  // two would change the KEK and make decrypt raise.
  const std::string script =
      "from cryptography.hazmat.primitives import hashes\n"
      "from cryptography.hazmat.primitives.asymmetric import x25519\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
      "from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat\n"
      "cases = [\n" +
      cases +
      "]\n"
      "for priv, eph, nonce, ct, dek in cases:\n"
      "    k = x25519.X25519PrivateKey.from_private_bytes(bytes.fromhex(priv))\n"
      "    own = k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)\n"
      "    shared = k.exchange(x25519.X25519PublicKey.from_public_bytes(bytes.fromhex(eph)))\n"
      "    kek = HKDF(hashes.SHA256(), 32, bytes.fromhex(eph) + own, b'dhks-key-grant/v1')"
      ".derive(shared)\n"
      "    assert AESGCM(kek).decrypt(bytes.fromhex(nonce), bytes.fromhex(ct), None).hex() == dek\n"
      "print('opened', len(cases))\n";
  // The last line is printed after all cases have passed, so a failed tag or assert leaves a
  // traceback in place of this exact text.
  EXPECT_EQ(run_python(script), "opened 3\n");

  const char* dir = std::getenv("FENRA_KEY_GRANT_OURS_DIR");
  // Without the variable the test ends here, after the version-1 half.
  if (dir == nullptr) return;
  std::string out = "{\"grant_v2\": [\n";
  for (std::uint8_t i = 1; i <= 3; ++i) {
    const Recipient recipient(static_cast<std::uint8_t>(0x20 + i));
    const auto dek = filled(static_cast<std::uint8_t>(0x60 + i));
    const KeyGrantWrapV2 wrap = recipient.wrap_v2(dek);
    // The comma goes in front of every entry but the first, because JSON allows none after the
    // last one.
    out += std::string(i == 1 ? "" : ",\n") + " {\"recipient_x25519_private\": \"" +
           hex(recipient.x25519_private.bytes()) + "\", \"recipient_ml_kem_seed\": \"" +
           hex(recipient.ml_kem.decapsulation_key_seed.bytes()) +
           "\", \"ephemeral_x25519_public_key\": \"" + hex(wrap.ephemeral_x25519_public_key) +
           "\", \"ml_kem_ciphertext\": \"" + hex(wrap.ml_kem_ciphertext) + "\", \"nonce\": \"" +
           hex(wrap.nonce) + "\", \"ciphertext\": \"" + hex(wrap.ciphertext) + "\", \"dek\": \"" +
           hex(dek) + "\"}";
  }
  out += "\n]}\n";
  // The directory must already exist, since std::ofstream does not create it.
  std::ofstream(std::string(dir) + "/key_grant_ours.json") << out;
}

TEST(KeyGrant, EachWrapIsFreshAndOpensToTheDek) {
  const Recipient alice(1);
  const auto dek = filled(0x5a);
  // Same recipient and same DEK twice, so any difference between the two wraps comes from fresh
  // randomness.
  const KeyGrantWrap a = alice.wrap(dek);
  const KeyGrantWrap b = alice.wrap(dek);
  EXPECT_NE(a.ephemeral_public_key, b.ephemeral_public_key);
  EXPECT_NE(a.nonce, b.nonce);
  // 32 bytes of encrypted DEK plus the 16-byte GCM tag.
  EXPECT_EQ(a.ciphertext.size(), 48u);
  EXPECT_EQ(hex(alice.unwrap(a).bytes()), hex(dek));
  EXPECT_EQ(hex(alice.unwrap(b).bytes()), hex(dek));

  const KeyGrantWrapV2 c = alice.wrap_v2(dek);
  const KeyGrantWrapV2 d = alice.wrap_v2(dek);
  EXPECT_NE(c.ephemeral_x25519_public_key, d.ephemeral_x25519_public_key);
  EXPECT_NE(c.ml_kem_ciphertext, d.ml_kem_ciphertext);
  EXPECT_NE(c.nonce, d.nonce);
  // The fixed ciphertext size of ML-KEM-768.
  EXPECT_EQ(c.ml_kem_ciphertext.size(), 1088u);
  EXPECT_EQ(c.ciphertext.size(), 48u);
  EXPECT_EQ(hex(alice.unwrap_v2(c).bytes()), hex(dek));
  EXPECT_EQ(hex(alice.unwrap_v2(d).bytes()), hex(dek));
}

// The unwrap edge cases, both versions, as one table: what was changed and what it yields.
TEST(KeyGrant, UnwrapRefusals) {
  const Recipient alice(1);
  const Recipient bob(2);
  const auto dek = filled(0x33);
  // These two wraps are shared by the whole table. Cases that alter one work on a copy, so no
  // change carries over into the next case.
  const KeyGrantWrap v1 = alice.wrap(dek);
  const KeyGrantWrapV2 v2 = alice.wrap_v2(dek);

  // A well-formed grant of 16 bytes, sealed under the right KEK.
  const auto sixteen = [&] {
    // Built by hand because the wrap functions accept exactly 32 bytes. The steps are those of a
    // version-1 wrap: ephemeral agreement, KEK from the shared secret and both public keys, then
    // the seal.
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(alice.x25519_public);
    const GrantKek kek = key_grant_kek_v1(agreement.shared_secret.bytes(),
                                          agreement.ephemeral_public, alice.x25519_public);
    KeyGrantWrap w;
    w.ephemeral_public_key = agreement.ephemeral_public;
    // A constant nonce is enough here, as this KEK comes from a new ephemeral key and seals a
    // single message.
    w.nonce.fill(9);
    w.ciphertext = aes256_gcm_seal(kek.bytes(), w.nonce, Bytes(16, 0x77));
    return w;
  }();

  struct Case {
    const char* what;
    std::function<void()> call;
    Kind kind;
    // The expected plaintext_length(): 16 for the grant with a short plaintext and 0 for the other
    // kinds of refusal.
    std::size_t length;
  };
  const auto flip = [](auto& bytes, std::size_t at) { bytes[at] ^= 0x01; };
  const Case cases[] = {
      {"v1 other recipient", [&] { bob.unwrap(v1); }, Kind::WrapUnverified, 0},
      {"v1 ephemeral bit",
       [&] {
         auto w = v1;
         flip(w.ephemeral_public_key, 5);
         alice.unwrap(w);
       },
       Kind::WrapUnverified, 0},
      {"v1 nonce bit",
       [&] {
         auto w = v1;
         flip(w.nonce, 0);
         alice.unwrap(w);
       },
       Kind::WrapUnverified, 0},
      {"v1 ciphertext bit",
       [&] {
         auto w = v1;
         // Byte 47 is the last of 48 and lies in the tag, which takes up bytes 32 to 47.
         flip(w.ciphertext, 47);
         alice.unwrap(w);
       },
       Kind::WrapUnverified, 0},
      {"v1 ciphertext of 15 bytes",
       [&] {
         auto w = v1;
         // One byte less than a GCM tag, so there is nothing to verify. It must be reported like a
         // tag mismatch, not as a separate length error.
         w.ciphertext.resize(15);
         alice.unwrap(w);
       },
       Kind::WrapUnverified, 0},
      {"v1 empty ciphertext",
       [&] {
         auto w = v1;
         w.ciphertext.clear();
         alice.unwrap(w);
       },
       Kind::WrapUnverified, 0},
      {"v1 16-byte plaintext", [&] { alice.unwrap(sixteen); }, Kind::UnexpectedPlaintextLength, 16},
      {"v2 other recipient", [&] { bob.unwrap_v2(v2); }, Kind::WrapUnverified, 0},
      {"v2 ephemeral bit",
       [&] {
         auto w = v2;
         // X25519 ignores the top bit of byte 31. Flipping the lowest bit instead really changes
         // the public key.
         flip(w.ephemeral_x25519_public_key, 31);
         alice.unwrap_v2(w);
       },
       Kind::WrapUnverified, 0},
      {"v2 ML-KEM ciphertext bit",
       [&] {
         auto w = v2;
         // The length stays right, so decapsulation does not fail but yields another shared
         // secret, and the ciphertext itself also enters the KEK. The change therefore surfaces at
         // the tag, as WrapUnverified and not as Crypto.
         flip(w.ml_kem_ciphertext, 700);
         alice.unwrap_v2(w);
       },
       Kind::WrapUnverified, 0},
      {"v2 nonce bit",
       [&] {
         auto w = v2;
         // Index 11 is the last byte of the 12-byte nonce.
         flip(w.nonce, 11);
         alice.unwrap_v2(w);
       },
       Kind::WrapUnverified, 0},
      {"v2 ciphertext bit",
       [&] {
         auto w = v2;
         // Here the flip hits the encrypted DEK, where the version-1 case hits the tag; both must
         // fail alike.
         flip(w.ciphertext, 0);
         alice.unwrap_v2(w);
       },
       Kind::WrapUnverified, 0},
      {"v2 ciphertext of 15 bytes",
       [&] {
         auto w = v2;
         w.ciphertext.resize(15);
         alice.unwrap_v2(w);
       },
       Kind::WrapUnverified, 0},
      {"v2 X25519 right, ML-KEM keys another's",
       [&] {
         // The X25519 half alone must not be enough to open a version-2 grant.
         unwrap_dek_v2(alice.x25519_private.bytes(), bob.ml_kem.decapsulation_key_seed.bytes(),
                       bob.ml_kem.encapsulation_key, v2);
       },
       Kind::WrapUnverified, 0},
      {"v2 encapsulation key not the recipient's own",
       [&] {
         // Both private halves are right here. The grant still has to fail, because the
         // encapsulation key is an input of key_grant_kek_v2 and a different one gives a different
         // KEK.
         unwrap_dek_v2(alice.x25519_private.bytes(), alice.ml_kem.decapsulation_key_seed.bytes(),
                       bob.ml_kem.encapsulation_key, v2);
       },
       Kind::WrapUnverified, 0},
      {"v2 decapsulation seed of 63 bytes",
       [&] {
         // A seed must have 64 bytes. A wrong length is an error of the caller's key material, so
         // it is reported as Crypto and not as a failed tag.
         unwrap_dek_v2(alice.x25519_private.bytes(), Bytes(63, 1), alice.ml_kem.encapsulation_key,
                       v2);
       },
       Kind::Crypto, 0},
      {"v2 ML-KEM ciphertext of 1087 bytes",
       [&] {
         auto w = v2;
         // One byte short of 1088. Unlike the flipped bit above, a wrong length is refused by
         // ML-KEM itself.
         w.ml_kem_ciphertext.resize(1087);
         alice.unwrap_v2(w);
       },
       Kind::Crypto, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyGrantError e = grant_error(c.call);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.plaintext_length(), c.length);
    // The text has to be identical whichever input was altered, so it does not tell which one was
    // wrong.
    if (c.kind == Kind::WrapUnverified) {
      EXPECT_STREQ(e.what(),
                   "key_grant unwrap: AEAD tag mismatch (wrong recipient key, tampered "
                   "ciphertext, or mismatched ephemeral_public_key)");
    }
  }
  EXPECT_STREQ(grant_error([&] { alice.unwrap(sixteen); }).what(),
               "key_grant unwrap: expected 32-byte DEK, got 16 bytes");
  // A Crypto error puts its own prefix before the text of the underlying CryptoError, which names
  // the expected and the actual length.
  EXPECT_STREQ(grant_error([&] {
                 unwrap_dek_v2(alice.x25519_private.bytes(), Bytes(63, 1),
                               alice.ml_kem.encapsulation_key, v2);
               }).what(),
               "key_grant crypto: Invalid private key: ML-KEM-768 privkey wrong length (expected "
               "64, got 63)");
}

TEST(KeyGrant, WrapRefusesUnusableEncapsulationKeys) {
  const Recipient alice(1);
  const auto dek = filled(1);
  // The first key has the wrong length. The second has the right one, but its bytes decode to
  // 12-bit coefficients of 4095, above the ML-KEM modulus 3329, so it fails the validity check.
  const struct {
    Bytes key;
    const char* text;
  } cases[] = {
      {Bytes(1183, 0),
       "key_grant crypto: Invalid public key: ML-KEM-768 pubkey wrong length "
       "(expected 1184, got 1183)"},
      {Bytes(1184, 0xff), "key_grant crypto: Invalid public key: ML-KEM-768 pubkey invalid"},
  };
  for (const auto& c : cases) {
    const KeyGrantError e =
        grant_error([&] { wrap_dek_for_recipient_v2(alice.x25519_public, c.key, dek); });
    EXPECT_EQ(e.kind(), Kind::Crypto);
    // The grant error carries the CryptoError that caused it, so callers can still tell a bad
    // public key from other crypto failures.
    EXPECT_EQ(e.crypto_error()->kind(), CryptoError::Kind::InvalidPublicKey);
    EXPECT_STREQ(e.what(), c.text);
  }
}

// Counts calls to the source, not bytes.
std::atomic<std::size_t> g_draws{0};
// Fills the whole buffer and returns 0, or returns the errno of a failed call. The count goes up
// once before the loop, so a request that getrandom serves in several pieces still counts as one
// draw.
int counting_source(std::uint8_t* out, std::size_t len) {
  g_draws.fetch_add(1);
  while (len > 0) {
    const ssize_t got = ::getrandom(out, len, 0);
    if (got < 0) return errno;
    out += got;
    len -= static_cast<std::size_t>(got);
  }
  return 0;
}

// The random source is drawn for the ephemeral key alone when the encapsulation key is refused:
// no nonce. With the RNG latch failed, both versions refuse with the latch's error.
TEST(KeyGrant, RandomnessIsDrawnOnlyForWhatIsUsed) {
  // The child reports by string: empty means success, anything else describes the failure and
  // appears in the comparison.
  EXPECT_EQ(test::run_in_child([] {
              testing::set_os_random_source(counting_source);
              // The check returns an error when it fails, so no value means that the source
              // passed. It runs after the counting source is installed and therefore examines that
              // source.
              CHILD_CHECK(!run_rng_startup_health_check().has_value());
              const Recipient alice(1);
              const auto dek = filled(2);
              // Reset after the setup, so the health check's own draws are not counted.
              g_draws = 0;
              (void)alice.wrap_v2(dek);
              // Reads the count and clears it in one step, so the refused wrap below starts from
              // zero.
              const std::size_t full = g_draws.exchange(0);
              try {
                // A count of one afterwards fixes the order of work: the ephemeral key is drawn
                // before the encapsulation key is refused, and the nonce comes later. Reordering
                // the wrap steps would change this number.
                wrap_dek_for_recipient_v2(alice.x25519_public, Bytes(1183, 0), dek);
                return std::string("wrap accepted a 1183-byte key");
              } catch (const KeyGrantError&) {
              }
              CHILD_CHECK(full == 3);  // ephemeral key, ML-KEM message, nonce
              CHILD_CHECK(g_draws == 1);
              return std::string();
            }),
            "");
  EXPECT_EQ(test::run_in_child([] {
              test::SourceGuard guard(test::zero_source);
              // A constant source must fail the health check. This sets the latch that the wraps
              // below run into.
              CHILD_CHECK(run_rng_startup_health_check().has_value());
              const Recipient alice(1);
              const auto dek = filled(2);
              for (int version = 1; version <= 2; ++version) {
                try {
                  if (version == 1)
                    (void)alice.wrap(dek);
                  else
                    (void)alice.wrap_v2(dek);
                  // Reached only when the wrap did not throw, that is, when it went on despite the
                  // failed check.
                  return std::string("wrap drew randomness past the failed latch");
                } catch (const KeyGrantError& e) {
                  CHILD_CHECK(e.kind() == Kind::Crypto);
                  CHILD_CHECK(e.crypto_error()->kind() == CryptoError::Kind::RngHealthCheckFailed);
                }
              }
              return std::string();
            }),
            "");
}

}  // namespace
}  // namespace fenra::crypto
