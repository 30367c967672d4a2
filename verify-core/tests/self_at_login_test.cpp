/*
 * Holds three signers, one software, one rooted in a hardware key and one wrapping the local
 * signer, to the same rule for hybrid signatures. The Ed25519 half is made first, and the
 * ML-DSA-65 half then covers the message followed by that signature. A shared helper checks this
 * with the plain verification functions through the FederationSigner interface. Further tests
 * compare the software signer with stored vectors, sign JSON by its canonical bytes and pin the
 * messages given when a key is missing or its holder fails.
 */
#include "fenra/verify/self_at_login.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/keyring/mldsa65_software_signer.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/testing/signers.hpp"
#include "fenra/verify/error.hpp"
#include "verify-core/tests/test_signers.hpp"

namespace fenra::verify {
namespace {

using test::bytes_of;
using test::seed_of;

// Order matters: callers pass the message first and the Ed25519 signature second, matching the
// bytes that the ML-DSA-65 half signs.
std::vector<std::uint8_t> concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::vector<std::uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Checks the pair as a verifier does: Ed25519 over m, ML-DSA-65 over m || c, and not over m.
void expect_bound_pair(const FederationSigner& signer, std::span<const std::uint8_t> message,
                       const HybridSignaturePair& pair) {
  const auto classical = base::base64_decode(pair.ed25519);
  const auto pqc = base::base64_decode(pair.ml_dsa_65);
  // The raw sizes are fatal checks. The text lengths below follow from base64's four characters
  // per three bytes: 64 bytes need 22 groups, which gives 88 characters.
  ASSERT_EQ(classical.size(), 64u);
  ASSERT_EQ(pqc.size(), crypto::kMlDsa65SignatureBytes);
  EXPECT_EQ(pair.ed25519.size(), 88u);
  EXPECT_EQ(pair.ml_dsa_65.size(), 4412u);
  const auto ed_key = signer.public_key();
  const auto pq_key = signer.pqc_public_key();
  ASSERT_EQ(pq_key.size(), crypto::kMlDsa65VerifyingKeyBytes);
  const std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes> pq_span(pq_key.data(),
                                                                                 pq_key.size());
  EXPECT_TRUE(crypto::ed25519_verify(ed_key, message, classical));
  EXPECT_TRUE(crypto::mldsa65_verify(pq_span, concat(message, classical), pqc));
  // Shows that the post-quantum half cannot be split off and presented as a signature over the
  // message alone.
  EXPECT_FALSE(crypto::mldsa65_verify(pq_span, message, pqc));
}

// The committed pairs come from PyNaCl (Ed25519) and @noble/post-quantum (ML-DSA-65 over m || c,
// deterministic): the software signer must reproduce both halves bit for bit.
TEST(SoftwareHybridSigner, ReproducesBothHalvesOfIndependentImplementations) {
  const base::json::Value doc = test::read_vector_file("hybrid_signer.json");
  const auto& cases = doc.find("cases")->as_array();
  // The fixed count keeps a shortened or empty vector file from passing with fewer loop rounds.
  ASSERT_EQ(cases.size(), 4u);
  for (const base::json::Value& c : cases) {
    const auto ed_seed = base::hex_decode(c.find("ed25519_seed")->as_string());
    const auto ml_seed = base::hex_decode(c.find("ml_dsa_65_seed")->as_string());
    const auto message = base::hex_decode(c.find("message")->as_string());
    // The spans have a fixed extent, so both decoded seeds must be exactly 32 bytes long.
    const SoftwareHybridSigner signer("vector-key", std::span<const std::uint8_t, 32>(ed_seed),
                                      std::span<const std::uint8_t, 32>(ml_seed));
    const HybridSignaturePair pair = signer.sign_hybrid(message);
    EXPECT_EQ(pair.ed25519, c.find("ed25519_signature")->as_string());
    // The vectors hold a digest of the large ML-DSA-65 signature, so the decoded bytes are hashed
    // before comparing. This works only while signing is deterministic.
    EXPECT_EQ(base::hex_encode(crypto::sha256(base::base64_decode(pair.ml_dsa_65))),
              c.find("ml_dsa_65_signature_sha256")->as_string());
    const SignerIdentity identity = signer.public_identity();
    EXPECT_EQ(identity.key_id, "vector-key");
    EXPECT_EQ(identity.pubkey_ed25519_base64, c.find("ed25519_public_key")->as_string());
    EXPECT_EQ(identity.pubkey_ml_dsa_65_base64.size(), 2604u);
    EXPECT_EQ(
        base::hex_encode(crypto::sha256(base::base64_decode(identity.pubkey_ml_dsa_65_base64))),
        c.find("ml_dsa_65_public_key_sha256")->as_string());
    expect_bound_pair(signer, message, pair);
    EXPECT_EQ(signer.sign_hybrid(message), pair) << "deterministic";
  }
}

TEST(FederationSigner, SignCanonicalValueSignsTheCanonicalBytesAndReturnsTheValue) {
  const auto ed = seed_of(3), ml = seed_of(9);
  const SoftwareHybridSigner signer("k", ed, ml);
  // The keys are deliberately out of canonical order, so the value returned and the bytes signed
  // can be told apart.
  const base::json::Value value = base::json::parse(R"({"b":1,"a":2})");
  const SignedCanonicalValue signed_value = signer.sign_canonical_value(value);
  EXPECT_EQ(signed_value.value, value);
  // Compares the text because member order is the point here: the value comes back as b, a
  // although the signature covers a, b.
  EXPECT_EQ(base::json::write_compact(signed_value.value), R"({"b":1,"a":2})") << "order kept";
  EXPECT_EQ(signed_value.signatures, signer.sign_hybrid(bytes_of(R"({"a":2,"b":1})")));
  expect_bound_pair(signer, bytes_of(R"({"a":2,"b":1})"), signed_value.signatures);

  try {
    // The number 1e400 is beyond the range of a double, whose largest value is about 1.8e308.
    // Parsing lets it through, and canonicalization refuses it before a signature is made.
    signer.sign_canonical_value(base::json::parse(R"({"n":1e400})"));
    FAIL() << "signed a value without canonical bytes";
  } catch (const VerifyCoreError& e) {
    EXPECT_STREQ(e.what(),
                 "Integrity check error: JCS canonicalization failed: invalid float value");
  }
}

TEST(HardwareRootedSigner, BindsTheHardwareSignatureIntoThePqcHalf) {
  auto hardware = std::make_shared<test::ScriptedHardware>();
  auto pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_bytes(seed_of(40), "pqc"));
  const HardwareRootedSigner signer("fed-key", hardware, pqc);
  EXPECT_EQ(signer.key_id(), "fed-key");
  // With the empty message the ML-DSA-65 half covers just the 64 bytes of the Ed25519 signature,
  // so the binding must hold there too.
  for (std::string_view message : {std::string_view(), std::string_view("payload")}) {
    expect_bound_pair(signer, bytes_of(message), signer.sign_hybrid(bytes_of(message)));
  }
  EXPECT_EQ(signer.public_identity().pubkey_ml_dsa_65_base64,
            base::base64_encode(pqc->public_key()));
}

TEST(HardwareRootedSigner, KeyHolderFailuresAreHardwareSignerFaults) {
  auto pqc = std::make_shared<keyring::MlDsa65SoftwareSigner>(
      keyring::MlDsa65SoftwareSigner::from_bytes(seed_of(40), "pqc"));
  const std::string touch =
      "Integrity check error: hardware signer fault: User authentication required";

  auto hardware = std::make_shared<test::ScriptedHardware>();
  hardware->sign_failure = keyring::KeyringError::authentication_required();
  const HardwareRootedSigner signing("x", hardware, pqc);
  // The inner handler checks the message and rethrows, so that the outer macro can still check the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          signing.sign_hybrid(bytes_of("m"));
        } catch (const VerifyCoreError& e) {
          // The expected text is a std::string, which makes this a comparison of contents and not
          // of two pointers.
          EXPECT_EQ(e.what(), touch);
          throw;
        }
      },
      VerifyCoreError);

  // This stub fails when its public key is read, not when it signs. Constructing the signer around
  // it still succeeds, and the fault appears when the identity is requested.
  auto no_key = std::make_shared<test::ScriptedHardware>();
  no_key->public_key_failure = keyring::KeyringError::key_not_found("hw");
  const HardwareRootedSigner reading("x", no_key, pqc);
  try {
    reading.public_identity();
    FAIL() << "identity with one key";
  } catch (const VerifyCoreError& e) {
    EXPECT_STREQ(e.what(), "Integrity check error: hardware signer fault: Key not found: hw");
  }
}

// The engine's local signer through the interface: its pair is the bound pair, and without a
// post-quantum key no identity is handed out even though the Ed25519 key is there.
TEST(LocalSelfSigner, SignsThroughTheLocalSignerAndRefusesWithoutPqcKey) {
  const LocalSelfSigner hybrid(test_support::local_signer("local-k", seed_of(5), seed_of(6)));
  EXPECT_EQ(hybrid.key_id(), "local-k");
  expect_bound_pair(hybrid, bytes_of("abc"), hybrid.sign_hybrid(bytes_of("abc")));
  EXPECT_EQ(hybrid.public_identity().pubkey_ml_dsa_65_base64.size(), 2604u);

  // Uses the same id and Ed25519 seed as above but no ML-DSA-65 seed, so the missing second key is
  // the one difference.
  const LocalSelfSigner classical_only(
      test_support::local_signer("local-k", seed_of(5), std::nullopt));
  EXPECT_EQ(classical_only.public_key().size(), 32u);
  try {
    classical_only.public_identity();
    FAIL() << "identity without an ML-DSA-65 key";
  } catch (const VerifyCoreError& e) {
    // The message has no "hardware signer fault" part, since the refusal concerns configuration
    // and not a failing key holder.
    EXPECT_STREQ(e.what(), "Integrity check error: LocalSelfSigner: no ML-DSA-65 key configured");
  }
}

}  // namespace
}  // namespace fenra::verify
