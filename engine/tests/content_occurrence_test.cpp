// The content-only self occurrence: its signed envelope (members, millisecond instants, the
// node's own key as both attester and occurrence), a hybrid signature over the RFC 8785 bytes
// that both halves verify, and publication that creates the content-KEM identity once and then
// republishes the same keys.

#include "fenra/engine/content_occurrence.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/testing/signers.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::engine {
namespace {

// Passing false gives a signer without a post-quantum half, which the refusal case needs.
std::shared_ptr<const records::LocalSigner> node_signer(bool with_pqc = true) {
  return test_support::local_signer("node", 11, with_pqc);
}

// Keeps each occurrence it is given, so a test can compare what reached the directory with what
// the publisher returned.
class OccurrenceDoor : public fenra::testing::UnscriptedDirectory {
 public:
  // Mutable because the overridden method is const yet has to record its argument.
  mutable std::vector<records::SignedIdentityOccurrence> admitted;
  void put_identity_occurrence(const records::SignedIdentityOccurrence& occurrence) const override {
    admitted.push_back(occurrence);
  }
};

// A view, not a copy: the text must outlive the span, so don't keep the result of a call on a
// temporary.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ContentOccurrence, TheEnvelopeIsHybridSignedOverItsCanonicalBytes) {
  const auto signer = node_signer();
  const std::string key_id = derive_key_id(*signer);
  // Both instants carry more than milliseconds, so the expectations below can show how they are
  // shortened.
  const records::SignedIdentityOccurrence signed_occurrence = sign_content_only_occurrence(
      *signer,
      ContentOnlyOccurrence{"owner", key_id, "server", "X25519B64", "MLKEMB64", std::nullopt,
                            base::parse_rfc3339_strict("2027-01-01T00:00:00.123456Z")},
      base::parse_rfc3339_strict("2026-05-01T10:00:00.987654321Z"));
  // The extra digits are cut off, not rounded: .987654321 becomes .987, where rounding would give
  // .988. An absent hardware attestation is written as an explicit null.
  EXPECT_EQ(base::json::write_compact(signed_occurrence.signed_envelope),
            R"({"attesting_key_id":")" + key_id +
                R"(","identity_key_id":"owner","occurrence_key_id":")" + key_id +
                R"(","device_class":"server","encryption_pubkeys":{"x25519_base64":"X25519B64",)"
                R"("ml_kem_768_base64":"MLKEMB64"},"asserted_at":"2026-05-01T10:00:00.987Z",)"
                R"("valid_until":"2027-01-01T00:00:00.123Z","hardware_attestation":null})");
  const records::IdentityOccurrence& row = signed_occurrence.identity_occurrence;
  // The row holds the shortened instants too, so it agrees with the signed envelope instead of
  // keeping the finer input.
  EXPECT_EQ(row.asserted_at, base::parse_rfc3339_strict("2026-05-01T10:00:00.987Z"));
  EXPECT_EQ(row.valid_until, base::parse_rfc3339_strict("2027-01-01T00:00:00.123Z"));
  EXPECT_FALSE(row.transport_binding.has_value());
  EXPECT_EQ(row.encryption_pubkeys, (records::EncryptionPubkeys{"X25519B64", "MLKEMB64"}));
  EXPECT_EQ(signed_occurrence.attesting_key_id, key_id);

  // RFC 8785 sorts the members, so the signed bytes differ in order from the compact text compared
  // above.
  const std::string canonical = base::json::jcs_canonical_bytes(signed_occurrence.signed_envelope);
  const std::vector<std::uint8_t> classical =
      base::base64_decode(signed_occurrence.signature.ed25519_signature_base64);
  // The classical half covers the canonical bytes alone.
  EXPECT_TRUE(crypto::ed25519_verify(signer->public_key(), bytes_of(canonical), classical));
  // Must stop the test on failure, since the value is dereferenced below.
  ASSERT_TRUE(signed_occurrence.signature.mldsa65_signature_base64);
  // The post-quantum half covers the canonical bytes followed by the raw Ed25519 signature. That
  // ties the halves together: replacing the classical signature would make the post-quantum one
  // fail.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  // The decoded key must have exactly kMlDsa65VerifyingKeyBytes bytes, because the span built from
  // it has a fixed extent.
  const std::vector<std::uint8_t> pqc_key = base::base64_decode(*signer->local_pqc_public_key_b64());
  EXPECT_TRUE(crypto::mldsa65_verify(
      std::span<const std::uint8_t, crypto::kMlDsa65VerifyingKeyBytes>(pqc_key.data(),
                                                                       pqc_key.size()),
      bound, base::base64_decode(*signed_occurrence.signature.mldsa65_signature_base64)));

  try {
    // The same kind of envelope with a classical-only signer: signing throws instead of returning
    // half a signature.
    sign_content_only_occurrence(*node_signer(false),
                                 ContentOnlyOccurrence{"owner", key_id, "server", "x", "m", {}, {}},
                                 base::Instant::now());
    ADD_FAILURE() << "signed without a post-quantum half";
  } catch (const records::FederationError& error) {
    // A search that may match only at position 0 returns 0 just when the message starts with this
    // prefix; the rest of the text is left open.
    EXPECT_EQ(std::string(error.what()).rfind("backend: publish_self_occurrence: sign: ", 0), 0u)
        << error.what();
  }
}

TEST(ContentOccurrence, PublicationCreatesTheKemIdentityOnceAndRepublishesItsKeys) {
  // One store serves both publications, so the second finds the KEM identity that the first one
  // saved.
  store::sqlite::blob_test::Store store;
  const auto door = std::make_shared<OccurrenceDoor>();
  EngineServices services;
  services.directory = door;
  int tick = 0;
  // The first reading is 10:00:00 and each later one 10:00:05, which lets the test tell the two
  // publications apart by time.
  services.clock = [&tick] {
    return base::parse_rfc3339_strict(tick++ == 0 ? "2026-05-01T10:00:00Z" : "2026-05-01T10:00:05Z");
  };
  const auto signer = node_signer();
  const records::SignedIdentityOccurrence first =
      publish_self_occurrence(services, store.storage(), *signer, "owner", "server", std::nullopt);
  const records::SignedIdentityOccurrence second =
      publish_self_occurrence(services, store.storage(), *signer, "owner", "laptop", std::nullopt);
  ASSERT_EQ(door->admitted.size(), 2u);
  // The caller gets back the same signed occurrence that was put into the directory.
  EXPECT_EQ(door->admitted[0], first);
  EXPECT_EQ(first.identity_occurrence.occurrence_key_id, derive_key_id(*signer));
  EXPECT_EQ(first.identity_occurrence.hardware_attestation, std::nullopt);
  EXPECT_EQ(first.identity_occurrence.valid_until, std::nullopt);
  EXPECT_EQ(first.identity_occurrence.encryption_pubkeys, second.identity_occurrence.encryption_pubkeys);
  // The identity exists by now, so this call loads it; equal keys show that publication used the
  // stored identity, not a throwaway pair.
  EXPECT_EQ(first.identity_occurrence.encryption_pubkeys->x25519_base64,
            store.storage().load_or_init_content_kem_identity().content_x25519_pubkey_b64);
  // A later publication signs a new row with its own instant and does not hand back the first one.
  EXPECT_NE(first.identity_occurrence.asserted_at, second.identity_occurrence.asserted_at);
  EXPECT_EQ(second.identity_occurrence.device_class, "laptop");
}

}  // namespace
}  // namespace fenra::engine
