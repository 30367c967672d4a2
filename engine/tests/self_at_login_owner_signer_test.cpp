// The owner's login with the owner's own signer handed in: a device carrying its content-KEM keys
// is published under the owner's signature, one without stays local-only, and the delegation is
// signed by the owner at federation tier. A signer of another key writes nothing. Over an empty
// SQLite blob store; the rows are kept by a directory double.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/authored_rows.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_at_login.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/envelope_signed.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/local_attestation.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::engine {
namespace {

// The double files each write under the call that made it, so the tests can tell a device
// published with a signature from one kept local, and a local attestation from an authored one.
// The fixture shares one instance between the engine services and the tests: a login writes
// through the services and the test then reads the lists. Each test builds the same request,
// varies the owner id and the signers passed to the login, and checks which list each row landed
// in and whose key verifies it.
class LoginRows : public test::AuthoredRows {
 public:
  // The lists are mutable because the directory's write methods are const overrides.
  mutable std::vector<records::LocalAttestationInput> local;
  mutable std::vector<records::IdentityOccurrence> local_occurrences;
  mutable std::vector<records::SignedIdentityOccurrence> published;
  // Ids count from one because the row is stored before the size is read: the third local row gets
  // "local-3".
  std::string attestation_upsert_local(const records::LocalAttestationInput& input) const override {
    local.push_back(input);
    return "local-" + std::to_string(local.size());
  }
  void put_identity_occurrence_local(const records::IdentityOccurrence& row) const override {
    local_occurrences.push_back(row);
  }
  void put_identity_occurrence(const records::SignedIdentityOccurrence& row) const override {
    published.push_back(row);
  }
  // No earlier occurrences are reported, so what a test sees comes from its own request.
  std::vector<records::IdentityOccurrence> active_identity_occurrences_for(
      std::string_view) const override {
    return {};
  }
  // Covers the inherited authored rows as well as the three lists here. A new recording list must
  // be added, or the refusal test would miss writes to it.
  bool written() const {
    return !local.empty() || !local_occurrences.empty() || !published.empty() || !rows.empty();
  }
};

// The signature covers the canonical JSON bytes, so the envelope is serialised again before
// checking. The bytes stay in a named local because the verifier gets only a pointer and a length
// into them.
bool verifies(const records::LocalSigner& signer, const base::json::Value& envelope,
              const std::string& signature_b64) {
  const std::string bytes = base::json::jcs_canonical_bytes(envelope);
  return crypto::ed25519_verify(signer.public_key(),
                                {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                base::base64_decode(signature_b64));
}

class SelfAtLoginOwnerSigner : public ::testing::Test {
 protected:
  SelfAtLoginRequest request(const std::string& owner) const {
    SelfAtLoginRequest r;
    r.identity_key_id = owner;
    // The app has encryption keys and the agent has none; with an owner signer, that difference
    // decides which of them is published. The key strings are filler.
    r.app = {"app",
             "laptop",
             records::EncryptionPubkeys{std::string(44, 'A'), std::string(1580, 'B')},
             {}};
    // The nanoseconds go finer than a millisecond, so a path that cuts them can be told from one
    // that keeps them.
    r.app.valid_until = base::Instant{1'900'000'000, 123'456'789};
    r.agent = {"agent", "agent", std::nullopt, {}};
    r.bilateral_pair_id = "fold:owner:agent";
    return r;
  }

  // Only the node's signer goes into the services; the owner's reaches a login solely as its last
  // argument.
  void SetUp() override {
    services_.directory = rows_;
    services_.local_signer = node_.local;
  }

  test::Identity node_ = test::make_identity("login-node", 9);
  test::Identity owner_ = test::make_identity("login-owner", 21);
  std::shared_ptr<LoginRows> rows_ = std::make_shared<LoginRows>();
  EngineServices services_;
  store::sqlite::blob_test::Store store_;
};

TEST_F(SelfAtLoginOwnerSigner, PublishesKeyedDevicesAndSignsTheDelegationAsTheOwner) {
  // The request must name the id derived from the owner's signer, since a signer whose id differs
  // is refused.
  const std::string owner = derive_key_id(*owner_.local);
  const SelfAtLoginOutcome outcome = self_at_login(services_, store_.storage(), node_.local.get(),
                                                   request(owner), owner_.local.get());

  // The app carries its content-KEM keys: published, signed by the owner, its validity kept
  // (to the millisecond). The agent carries none: local-only.
  EXPECT_EQ(outcome.occurrences_published, std::vector<std::string>{"app"});
  EXPECT_EQ(outcome.occurrences_local_only, std::vector<std::string>{"agent"});
  ASSERT_EQ(rows_->published.size(), 1u);
  const records::SignedIdentityOccurrence& app = rows_->published.front();
  EXPECT_EQ(app.attesting_key_id, owner);
  EXPECT_EQ(app.identity_occurrence.identity_key_id, owner);
  EXPECT_EQ(app.identity_occurrence.occurrence_key_id, "app");
  EXPECT_EQ(app.identity_occurrence.device_class, "laptop");
  ASSERT_TRUE(app.identity_occurrence.valid_until);
  // 123'456'789 ns is cut to 123'000'000 ns in the published row.
  EXPECT_EQ(*app.identity_occurrence.valid_until, (base::Instant{1'900'000'000, 123'000'000}));
  ASSERT_TRUE(app.identity_occurrence.encryption_pubkeys);
  EXPECT_EQ(app.identity_occurrence.encryption_pubkeys->x25519_base64, std::string(44, 'A'));
  EXPECT_TRUE(verifies(*owner_.local, app.signed_envelope, app.signature.ed25519_signature_base64));
  ASSERT_EQ(rows_->local_occurrences.size(), 1u);
  EXPECT_EQ(rows_->local_occurrences.front().occurrence_key_id, "agent");
  EXPECT_EQ(rows_->local_occurrences.front().identity_key_id, owner);

  // The delegation: signed by the owner (not the node), federation tier, promoted.
  EXPECT_TRUE(outcome.delegation_promoted);
  ASSERT_EQ(rows_->rows.size(), 1u);
  const records::Attestation& delegation = rows_->rows.front();
  EXPECT_EQ(delegation.attestation_id, outcome.delegation_id);
  EXPECT_EQ(delegation.attestation_type, "delegates_to");
  EXPECT_EQ(delegation.attesting_key_id, owner);
  EXPECT_EQ(delegation.attested_key_id, "agent");
  EXPECT_EQ(delegation.cohort_scope, "federation");
  EXPECT_TRUE(verifies(*owner_.local, delegation.attestation_envelope,
                       delegation.scrub_signature_classical));
  // The same envelope and signature must fail under the node's key, which rules out the node
  // having signed for the owner.
  EXPECT_FALSE(verifies(*node_.local, delegation.attestation_envelope,
                        delegation.scrub_signature_classical));
  // Only the two partnership rows are local.
  ASSERT_EQ(rows_->local.size(), 2u);
  EXPECT_EQ(rows_->local[0].cohort_scope, "self");
}

TEST_F(SelfAtLoginOwnerSigner, ASignerOfAnotherKeyIsRefusedBeforeAnyWrite) {
  const std::string owner = derive_key_id(*owner_.local);
  const std::string offered = derive_key_id(*node_.local);
  // Caught by hand, not with a throw macro, because the fields of the refusal are checked too.
  try {
    (void)self_at_login(services_, store_.storage(), node_.local.get(), request(owner),
                        node_.local.get());
    // This failure is not fatal, so the check for writes at the end still runs.
    ADD_FAILURE() << "a signer of another key was accepted";
  } catch (const records::FederationError& e) {
    const auto* refusal = e.get<records::federation_error::CustodyIsNotTheActor>();
    // Null means the error holds another kind of refusal.
    ASSERT_NE(refusal, nullptr) << e.what();
    EXPECT_EQ(refusal->attestation_id, "");
    EXPECT_EQ(refusal->attesting_key_id, owner);
    EXPECT_EQ(refusal->scrub_key_id, offered);
  }
  EXPECT_FALSE(rows_->written());
}

TEST_F(SelfAtLoginOwnerSigner, WithoutTheOwnersSignerEveryDeviceIsLocalAndAnEmptyScopeIsKept) {
  // No signer is passed here, so a plain string can serve as the owner id.
  SelfAtLoginRequest r = request("owner");
  // A set but empty list, which differs from leaving the scope unset.
  r.delegation_scope = std::vector<std::string>{};
  const SelfAtLoginOutcome outcome = self_at_login(services_, store_.storage(), nullptr, r);
  EXPECT_TRUE(outcome.occurrences_published.empty());
  EXPECT_EQ(outcome.occurrences_local_only, (std::vector<std::string>{"app", "agent"}));
  ASSERT_EQ(rows_->local_occurrences.size(), 2u);
  // The local row keeps the full 123'456'789 ns, unlike the published one.
  EXPECT_EQ(rows_->local_occurrences[0].valid_until, r.app.valid_until);
  EXPECT_FALSE(outcome.delegation_promoted);
  ASSERT_EQ(rows_->local.size(), 3u);
  // The delegation is written after the two partnership rows, so it is the last of three.
  const records::LocalAttestationInput& delegation = rows_->local.back();
  EXPECT_EQ(delegation.cohort_scope, "self");
  EXPECT_EQ(delegation.attestation_envelope.dimension, "self:delegates_to:agent_occurrence:v1");
  // The scope must still be present and empty; dropping it as if unset would fail here.
  ASSERT_TRUE(delegation.attestation_envelope.scope);
  EXPECT_EQ(*delegation.attestation_envelope.scope, records::ScopeSet(std::vector<std::string>{}));
}

}  // namespace
}  // namespace fenra::engine
