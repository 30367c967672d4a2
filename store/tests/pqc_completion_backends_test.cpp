// Post-quantum completion and the identity key read on every backend: an attach completes a
// hybrid-pending row once (fresh completion time, recomputed row hash), refuses a missing or
// complete row and, for keys, an ML-DSA-65 key the completed record does not prove; a refusal
// leaves the row as it was. Rows are admitted through the gated writes, signed by real keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::crossing::testing::error_of;
using records::FederationError;

// The span views the caller's text without copying it, so the string must outlive every use of the
// result; pending_key keeps its canonical bytes in a named local for this reason.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A self-registered key stored with its Ed25519 half only, its envelope binding the ML-DSA-65
// key, and the post-quantum half that completes it.
struct PendingKey {
  records::KeyRecord record;
  // Base64, the same text the envelope carries under pubkey_ml_dsa_65_base64; the record itself is
  // left without it until an attach supplies it.
  std::string mldsa_pubkey;
  // Base64 of the ML-DSA-65 signature over the canonical envelope followed by the raw Ed25519
  // signature.
  std::string pqc_signature;
};

// Both key pairs derive from seed_byte alone, so a call repeats exactly, and two keys that must
// differ need different bytes, such as 51 and 52 below.
PendingKey pending_key(const std::string& key_id, std::uint8_t seed_byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  const crypto::Ed25519KeyPair ed = crypto::ed25519_keypair_from_seed(seed);
  // Changing one byte gives the ML-DSA-65 pair a seed different from the Ed25519 one: for
  // seed_byte 51 (0x33) the first byte becomes 0x69 and the other 31 stay 0x33.
  seed[0] ^= 0x5a;
  const crypto::MlDsa65KeyPair ml = crypto::mldsa65_keypair_from_seed(seed);

  PendingKey key;
  key.mldsa_pubkey = base::base64_encode(ml.verifying_key());
  records::KeyRecord& r = key.record;
  // This must come before the envelope is built, which reads identity_type back from the record;
  // the assignments below then replace the key, envelope, hash and classical signature.
  r = admissible(key_id, "agent", "ref-pending");
  r.pubkey_ed25519_base64 = base::base64_encode(ed.public_key());
  json::Object envelope;
  envelope.set("identity_type", json::Value(r.identity_type));
  envelope.set("key_id", json::Value(key_id));
  envelope.set("pubkey_ed25519_base64", json::Value(r.pubkey_ed25519_base64));
  envelope.set("pubkey_ml_dsa_65_base64", json::Value(key.mldsa_pubkey));
  r.registration_envelope = json::Value(std::move(envelope));
  // The content hash and both signatures are taken over these bytes, so any change to the envelope
  // has to happen above this line or none of the three would match it.
  const std::string canonical = json::jcs_canonical_bytes(r.registration_envelope);
  r.original_content_hash = base::hex_encode(crypto::sha256(bytes_of(canonical)));
  const crypto::Ed25519Signature classical = ed.sign(bytes_of(canonical));
  r.scrub_signature_classical = base::base64_encode(classical);
  // The post-quantum signature covers the classical one too: the message is the canonical bytes
  // with the decoded signature bytes appended, not their base64 text. Signing the envelope alone
  // would not prove the key to the attach.
  std::vector<std::uint8_t> bound(canonical.begin(), canonical.end());
  bound.insert(bound.end(), classical.begin(), classical.end());
  key.pqc_signature =
      base::base64_encode(crypto::mldsa65_sign_deterministic(ml.signing_key(), bound));
  return key;
}

template <typename Store>
class PqcCompletion : public DirectoryOnBackends<Store> {
 protected:
  PqcCompletion() : attester_("attester-key", 41) {}

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the writes below would run against a store that was not set up.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // These two keys are the attesting and attested ends of the row pending_attestation inserts.
    put(this->dir(), registered_key(attester_));
    put(this->dir(), admissible("subject-key"));
  }

  // A row stored hybrid-pending. The federation-tier gate admits no row without the
  // post-quantum half its attester's key calls for, so the pending row is a local-tier one,
  // which an attach completes the same way and leaves at its tier.
  std::string pending_attestation(std::string id) {
    records::LocalAttestationInput input;
    input.attestation_id = std::move(id);
    input.attesting_key_id = attester_.key_id();
    input.attested_key_id = "subject-key";
    input.attestation_type = "scores";
    input.attestation_envelope.dimension = "trust:x:v1";
    return this->dir().attestation_insert_local(input);
  }

  Signer attester_;
};

using PqcBackends = ::testing::Types<MemoryStore, SqliteStore, PostgresStore>;
// Every TYPED_TEST below runs once per store in the list, so its expected error texts must be
// identical on all three.
TYPED_TEST_SUITE(PqcCompletion, PqcBackends);

TYPED_TEST(PqcCompletion, KeyAttachCompletesAProvenKeyOnceAndRefusesTheRest) {
  const auto& dir = this->dir();
  const PendingKey key = pending_key("pending-key", 51);
  put(dir, key.record);
  // Never stored: only its key and signature are used. They fit each other and their own envelope,
  // so a refusal on pending-key comes from what that row's envelope binds.
  const PendingKey stranger = pending_key("stranger-key", 52);

  struct Case {
    std::string name;
    std::string key_id;
    std::string pubkey;
    std::string signature;
    FederationError::Kind kind;
    std::string text;  // the prefix of what()
  };
  // The first case has a valid key and signature but no row; the second swaps both for the
  // stranger's; the third keeps the bound key and swaps only the signature. The two signature
  // texts stop at the colon, leaving the reason after it unchecked.
  const std::vector<Case> refused = {
      {"unknown key", "no-such-key", key.mldsa_pubkey, key.pqc_signature,
       FederationError::Kind::InvalidArgument,
       "invalid argument: federation_keys row no-such-key does not exist"},
      {"a key the envelope does not bind", "pending-key", stranger.mldsa_pubkey,
       stranger.pqc_signature, FederationError::Kind::SignatureInvalid,
       "scrub-signature verification failed: attach_key_pqc_signature refused for pending-key: "},
      {"a signature by another key", "pending-key", key.mldsa_pubkey, stranger.pqc_signature,
       FederationError::Kind::SignatureInvalid,
       "scrub-signature verification failed: attach_key_pqc_signature refused for pending-key: "},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const FederationError error =
        error_of([&] { dir.attach_key_pqc_signature(c.key_id, c.pubkey, c.signature); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text);
    // Reads pending-key in every case, even the one naming another id, to show that no refusal
    // half-completed it. A row completed here would also make the valid attach below fail as a
    // conflict.
    const std::optional<records::KeyRecord> row = dir.lookup_public_key("pending-key");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->scrub_signature_pqc);
    EXPECT_FALSE(row->pqc_completed_at);
  }

  dir.attach_key_pqc_signature("pending-key", key.mldsa_pubkey, key.pqc_signature);
  const std::optional<records::KeyRecord> done = dir.lookup_public_key("pending-key");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->pubkey_ml_dsa_65_base64, key.mldsa_pubkey);
  EXPECT_EQ(done->scrub_signature_pqc, key.pqc_signature);
  ASSERT_TRUE(done->pqc_completed_at);
  // The expected hash is computed from the row as read back after the attach, so the stored hash
  // has to agree with the completed row.
  EXPECT_EQ(done->persist_row_hash, codecs::key_record_row_hash(*done));

  // The same valid key and signature again, so the refusal can only come from the row being
  // complete already.
  const FederationError again = error_of(
      [&] { dir.attach_key_pqc_signature("pending-key", key.mldsa_pubkey, key.pqc_signature); });
  EXPECT_EQ(again.kind(), FederationError::Kind::Conflict);
  EXPECT_EQ(std::string(again.what()),
            "conflicts with existing row: federation_keys row pending-key is already "
            "PQC-complete");
  EXPECT_EQ(dir.lookup_public_key("pending-key")->pqc_completed_at, done->pqc_completed_at);
}

TYPED_TEST(PqcCompletion, AttestationAttachCompletesOncePerRow) {
  const auto& dir = this->dir();
  const std::string id = this->pending_attestation("11111111-1111-4111-8111-111111111111");
  ASSERT_FALSE(dir.get_attestation(id)->pqc_completed_at);

  // Plain text serves as the signature here, unlike the key attach, which needs a real proof.
  dir.attach_attestation_pqc_signature(id, "pq-first");
  const std::optional<records::Attestation> done = dir.get_attestation(id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->scrub_signature_pqc, "pq-first");
  ASSERT_TRUE(done->pqc_completed_at);
  EXPECT_EQ(done->persist_row_hash, codecs::attestation_row_hash(*done));
  EXPECT_EQ(done->tier, "local");

  struct Case {
    std::string id;
    FederationError::Kind kind;
    std::string text;
  };
  // The second case reuses the row completed above, so this list depends on that attach having run
  // first.
  const std::vector<Case> refused = {
      {"22222222-2222-4222-8222-222222222222", FederationError::Kind::InvalidArgument,
       "invalid argument: federation_attestations row 22222222-2222-4222-8222-222222222222 does "
       "not exist"},
      {id, FederationError::Kind::Conflict,
       "conflicts with existing row: federation_attestations row " + id +
           " is already PQC-complete"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.id);
    // A text other than the first makes an overwrite visible in the final check.
    const FederationError error =
        error_of([&] { dir.attach_attestation_pqc_signature(c.id, "pq-second"); });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(std::string(error.what()), c.text);
  }
  EXPECT_EQ(dir.get_attestation(id)->scrub_signature_pqc, "pq-first");
}

TYPED_TEST(PqcCompletion, RevocationAttachRefusesAMissingRow) {
  const FederationError error =
      error_of([&] { this->dir().attach_revocation_pqc_signature("no-such-revocation", "pq"); });
  EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
  EXPECT_EQ(std::string(error.what()),
            "invalid argument: federation_revocations row no-such-revocation does not exist");
}

TYPED_TEST(PqcCompletion, KeysForAnIdentityAreEveryRecordBoundToIt) {
  const auto& dir = this->dir();
  put(dir, admissible("shared-a", "agent", "ref-shared"));
  put(dir, admissible("shared-b", "agent", "ref-shared"));
  put(dir, admissible("other-c", "agent", "ref-other"));
  std::vector<std::string> ids = key_ids(dir.lookup_keys_for_identity("ref-shared"));
  std::sort(ids.begin(), ids.end());  // no store promises an order
  // The exact comparison also keeps out other-c and the two keys SetUp registered.
  EXPECT_EQ(ids, (std::vector<std::string>{"shared-a", "shared-b"}));
  // An unknown or empty identity gives an empty list, not an error.
  EXPECT_TRUE(dir.lookup_keys_for_identity("ref-nobody").empty());
  EXPECT_TRUE(dir.lookup_keys_for_identity("").empty());
}

}  // namespace
}  // namespace fenra::store::test
