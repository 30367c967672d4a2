// The accord co-scrub quorum behind put_public_key on every backend, with five real hybrid
// accord holders, their custody evidence under the test's own root, standing in for the
// built-in seed: a `registry` claim is stored with three of five co-scrubs and refused with
// two, a standing role tombstone refuses it unless it names the key itself, a stored accord
// decision withdrawing the role is projected into that tombstone on the next claim, and without
// any seat the claim is refused as having no constitutional root. A refusal stores nothing.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/accord/custody_evidence.hpp"
#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/conferred_roles.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::membership::test::HybridMember;
using records::FederationError;

template <typename Store>
class AccordRoleAdmissionOnBackends : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (int i = 0; i < 5; ++i) {
      holders_.emplace_back("seat-" + std::to_string(i), static_cast<std::uint8_t>(60 + i));
      seats_.push_back(holders_.back().key_id());
    }
    // The seats are accord holders: each is stored only with custody evidence that leads to the
    // custody root in force, here the test's own.
    static const federation::accord::test::CustodyFixture custody(
        std::string(FENRA_TEST_DATA_DIR) + "/../../federation/tests/vectors/coscrub.json");
    const federation::accord::ScopedAccordSeed test_root(seats_, custody.root_der());
    for (const HybridMember& holder : holders_) {
      records::KeyRecord key = admissible(holder.key_id(), "accord_holder");
      key.pubkey_ed25519_base64 = holder.ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = holder.mldsa65_public_base64();
      key.attestation_evidence = custody.evidence_for(holder);
      put(this->dir(), key);
    }
  }

  // A claimant of the roles in `identity_type` whose envelope binds its subject, co-scrubbed by
  // the first `signers`.
  records::KeyRecord claimant(std::string key_id, int signers,
                              std::string identity_type = "agent, registry") const {
    records::KeyRecord record = admissible(key_id, identity_type);
    json::Object envelope;
    envelope.push_back("identity_type", json::Value(record.identity_type));
    envelope.push_back("key_id", json::Value(record.key_id));
    envelope.push_back("pubkey_ed25519_base64", json::Value(record.pubkey_ed25519_base64));
    record.registration_envelope = json::Value(std::move(envelope));
    for (int i = 0; i < signers; ++i) {
      const records::ThresholdSignature share =
          holders_[static_cast<std::size_t>(i)].cosign(record.registration_envelope);
      record.additional_scrubs.push_back(
          {share.member_id, share.ed25519_signature_base64, share.mldsa65_signature_base64, {}});
    }
    return record;
  }

  std::vector<HybridMember> holders_;
  std::vector<std::string> seats_;
};

TYPED_TEST_SUITE(AccordRoleAdmissionOnBackends, AllBackends);

TYPED_TEST(AccordRoleAdmissionOnBackends, RegistryClaimNeedsAStrictMajorityOfSeats) {
  const federation::accord::ScopedAccordSeed seed(this->seats_);
  put(this->dir(), this->claimant("reg-3", 3));
  ASSERT_TRUE(this->dir().lookup_public_key("reg-3"));
  EXPECT_TRUE(federation::accord::has_accord_conferred_role(this->dir(), "reg-3", "registry"));

  const FederationError short_one = refusal_of([&] { put(this->dir(), this->claimant("reg-2", 2)); });
  EXPECT_EQ(short_one.kind_token(), "role_not_accord_conferred");
  EXPECT_NE(std::string(short_one.what())
                .find("reason: accord family m-of-n not met (3-of-5): insufficient distinct valid "
                      "signatures: 2 < threshold 3"),
            std::string::npos)
      << short_one.what();
  EXPECT_FALSE(this->dir().lookup_public_key("reg-2"));
}

TYPED_TEST(AccordRoleAdmissionOnBackends, StandingTombstoneRefusesUnlessItNamesTheKey) {
  const federation::accord::ScopedAccordSeed seed(this->seats_);
  this->dir().record_role_withdrawal("registry", "reg-w", std::nullopt, std::string(64, 'a'));
  const FederationError withdrawn =
      refusal_of([&] { put(this->dir(), this->claimant("reg-w", 5)); });
  EXPECT_EQ(withdrawn.kind_token(), "role_withdrawn");
  EXPECT_FALSE(this->dir().lookup_public_key("reg-w"));

  this->dir().record_role_withdrawal("registry", "reg-s", "reg-s", std::string(64, 'b'));
  put(this->dir(), this->claimant("reg-s", 3));
  EXPECT_TRUE(this->dir().lookup_public_key("reg-s"));
}

// An accord decision withdrawing a role from a key, stored as a proposal and its holders' votes
// with no tombstone written, refuses the key's claim of that role however well co-scrubbed: the
// claim projects the tombstone, naming the decision. A decision short of a majority withdraws
// nothing.
TYPED_TEST(AccordRoleAdmissionOnBackends, StoredAccordDecisionWithdrawsTheRole) {
  const federation::accord::ScopedAccordSeed seed(this->seats_);
  struct Case {
    std::string role, identity_type, refusal;
  };
  const std::vector<Case> cases = {
      {"registry", "agent, registry", "role_withdrawn"},
      {"infra:attest", "node, infra:attest", "infra_attest_role_withdrawn"},
      {"canonical", "node, canonical", "canonical_role_withdrawn"},
  };
  std::vector<records::ThresholdMember> standing;
  for (const HybridMember& holder : this->holders_) standing.push_back(holder.pinned());
  int nonce = 0;
  // Stores a decision withdrawing `role` from `key_id` with `yes` YES votes; its digest.
  auto decide = [&](const std::string& role, const std::string& key_id, int yes) {
    records::AccordProposal proposal;
    proposal.family_key_id = std::string(federation::accord::kHumanityAccordFamily);
    proposal.action = records::AccordAction::fire;
    proposal.nonce = "nonce-" + std::to_string(++nonce);
    proposal.window_until = "2026-06-08T00:00:00Z";
    proposal.prior_family_digest = std::string(64, '0');
    proposal.payload_sha256 = federation::accord::canonical_withdrawal_payload(
        federation::accord::withdrawal_action(role), key_id, std::nullopt);
    this->dir().issue_accord_nonce(proposal.family_key_id, proposal.nonce);
    this->dir().put_accord_proposal(proposal, std::nullopt);
    const std::string digest = federation::accord::compute_proposal_digest(proposal);
    for (int i = 0; i < yes; ++i) {
      const HybridMember& holder = this->holders_[static_cast<std::size_t>(i)];
      records::AccordParticipation vote;
      vote.family_key_id = proposal.family_key_id;
      vote.proposal_digest = digest;
      vote.member_id = holder.key_id();
      vote.vote = records::AccordVote::yes;
      vote.window_until = proposal.window_until;
      vote.signed_at = "2026-06-01T10:00:00Z";
      vote.signature = holder.share(federation::accord::participation_signing_text(vote));
      this->dir().put_accord_participation(vote, standing);
    }
    return digest;
  };
  auto tombstone_digest = [&](const std::string& role,
                              const std::string& key_id) -> std::optional<std::string> {
    if (role == "canonical") {
      const auto row = this->dir().lookup_canonical_withdrawal(key_id);
      return row ? std::optional(row->authority_decision_digest) : std::nullopt;
    }
    const auto row = this->dir().lookup_role_withdrawal(role, key_id);
    return row ? std::optional(row->authority_decision_digest) : std::nullopt;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string withdrawn = "withdrawn-" + c.role;
    const std::string digest = decide(c.role, withdrawn, 3);
    ASSERT_FALSE(tombstone_digest(c.role, withdrawn));
    const FederationError refused =
        refusal_of([&] { put(this->dir(), this->claimant(withdrawn, 5, c.identity_type)); });
    EXPECT_EQ(refused.kind_token(), c.refusal) << refused.what();
    EXPECT_EQ(tombstone_digest(c.role, withdrawn), digest);
    EXPECT_FALSE(this->dir().lookup_public_key(withdrawn));
  }

  // Two YES of five seats decide nothing: the claim is judged on its co-scrub alone.
  decide("registry", "kept", 2);
  put(this->dir(), this->claimant("kept", 3));
  EXPECT_TRUE(this->dir().lookup_public_key("kept"));
  EXPECT_FALSE(tombstone_digest("registry", "kept"));
}

TYPED_TEST(AccordRoleAdmissionOnBackends, WithoutSeatsThereIsNoConstitutionalRoot) {
  const FederationError no_root = refusal_of([&] { put(this->dir(), this->claimant("reg-n", 5)); });
  EXPECT_EQ(no_root.kind_token(), "federation_no_constitutional_root_yet");
  EXPECT_FALSE(this->dir().lookup_public_key("reg-n"));
}

}  // namespace
}  // namespace fenra::store::test
