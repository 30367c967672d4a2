// Membership proposals and replies on a real directory (memory and SQLite): the rows each step
// stores, the open invitations of an invitee, the refusals of a reply to what is no proposal,
// and what applying an acceptance does at a node that does or does not act for the proposer.

#include "fenra/edge/rooms/membership_proposals.hpp"

#include <gtest/gtest.h>

#include "edge/tests/edge_test_support.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::edge::rooms {
namespace {

using testing::Backend;

// One day in nanoseconds: 24 × 3600 × 1,000,000,000.
constexpr std::int64_t kDay = 86'400'000'000'000;

// Proposer and invitee are two nodes over one directory, so a row stored by either is visible to
// the other at once and no replication is involved. Each test runs once per backend.
class MembershipProposals : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // The store has to be open before the nodes are made, because each node is created against its
    // directory.
    store_ = testing::open_store(GetParam());
    proposer_ = testing::make_node(41, *store_->directory);
    invitee_ = testing::make_node(43, *store_->directory);
  }
  // The directory is the same for each node; the signers are what decide in whose name a row is
  // written.
  engine::EngineServices services_of(const testing::Node& node) const {
    engine::EngineServices services;
    services.directory = store_->directory;
    services.local_signer = node.signer;
    services.classical_signer = node.classical;
    return services;
  }
  // Returns null when the envelope has no such member. A member that is present with a JSON null
  // gives a valid pointer, and the tests below depend on the difference.
  const base::json::Value* envelope_member(const records::Attestation& row,
                                           std::string_view name) const {
    return row.attestation_envelope.as_object().find(name);
  }
  // The flag picks both the kind of group and its id. The proposal expires seven days after the
  // fixture's fixed instant.
  records::Attestation propose(bool community, std::optional<std::string> role) {
    return put_membership_proposal(services_of(proposer_), *proposer_.signer, community,
                                   community ? "comm-1" : "fam-1", invitee_.key_id, role,
                                   base::Instant::from_unix_nanos(now_.unix_nanos() + 7 * kDay));
  }
  // Lists the invitee's open proposals as of `at`, so a test can look at a later moment without
  // waiting for it.
  std::vector<std::string> pending_ids(base::Instant at) const {
    std::vector<std::string> ids;
    for (const PendingInvitation& invitation :
         list_pending_invitations(*store_->directory, invitee_.key_id, at)) {
      ids.push_back(invitation.proposal.attestation_id);
    }
    return ids;
  }

  std::unique_ptr<testing::Store> store_;
  testing::Node proposer_;
  testing::Node invitee_;
  // Taken once per test, so that expiry and listing are measured from the same instant.
  base::Instant now_ = base::Instant::now();
};

TEST_P(MembershipProposals, ProposalsAreListedUntilAnsweredAndRepliesCarryTheRole) {
  const records::Attestation family = propose(false, std::nullopt);
  EXPECT_EQ(family.attesting_key_id, proposer_.key_id);
  EXPECT_EQ(family.tier, "federation");
  EXPECT_EQ(family.cohort_scope, "family");
  EXPECT_EQ(family.subject_key_ids, std::vector<std::string>{invitee_.key_id});
  EXPECT_EQ(envelope_member(family, "group_kind")->as_string(), "family");
  EXPECT_EQ(envelope_member(family, "family_key_id")->as_string(), "fam-1");
  // A proposal without a role still writes the member, as JSON null.
  EXPECT_TRUE(envelope_member(family, "role")->is_null());
  const records::Attestation community = propose(true, "editor");

  const std::vector<PendingInvitation> open =
      list_pending_invitations(*store_->directory, invitee_.key_id, now_);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].proposal.attestation_id, family.attestation_id);  // earliest first
  EXPECT_EQ(open[0].group_key_id, "fam-1");
  EXPECT_FALSE(open[0].is_community);
  EXPECT_EQ(open[0].role, std::nullopt);
  EXPECT_EQ(open[1].group_key_id, "comm-1");
  EXPECT_TRUE(open[1].is_community);
  EXPECT_EQ(open[1].role, "editor");
  // Nobody else is invited; and an invitation is not open at its expiry.
  EXPECT_TRUE(list_pending_invitations(*store_->directory, proposer_.key_id, now_).empty());
  // Looks at the exact expiry instant. Both proposals were given the same expiry, so the list is
  // empty and the bound is exclusive.
  EXPECT_TRUE(pending_ids(*family.expires_at).empty());

  const engine::EngineServices as_invitee = services_of(invitee_);
  // The reply is given only the proposal's id and a yes or no; the group and the role must come
  // from the stored proposal.
  const records::Attestation decline =
      put_membership_reply(as_invitee, *invitee_.signer, family.attestation_id, false);
  EXPECT_EQ(envelope_member(decline, "dimension")->as_string(), "membership:decline:v1");
  EXPECT_EQ(envelope_member(decline, "references_attestation_id")->as_string(),
            family.attestation_id);
  // The invitee signs the reply and is also its subject.
  EXPECT_EQ(decline.attested_key_id, invitee_.key_id);
  // A decline leaves the role out altogether, unlike the proposal, where it was present and null.
  EXPECT_EQ(envelope_member(decline, "role"), nullptr);
  // Answering one proposal closes that one only.
  EXPECT_EQ(pending_ids(now_), std::vector<std::string>{community.attestation_id});

  const records::Attestation accept =
      put_membership_reply(as_invitee, *invitee_.signer, community.attestation_id, true);
  EXPECT_EQ(envelope_member(accept, "dimension")->as_string(), "membership:acceptance:v1");
  // No role was passed to the reply, so "editor" can only have been taken from the proposal it
  // names.
  EXPECT_EQ(envelope_member(accept, "role")->as_string(), "editor");
  EXPECT_EQ(envelope_member(accept, "community_key_id")->as_string(), "comm-1");
  EXPECT_TRUE(pending_ids(now_).empty());

  // Applying it: nothing at a node that acts for someone else, nothing for a row that is no
  // acceptance; the proposer's node seats only into a community it holds.
  using Kind = AcceptanceOutcome::Kind;
  // The last set holds the keys this node acts for. The proposal came from the proposer, who is
  // not in it, so nothing is applied.
  EXPECT_EQ(apply_membership_acceptance(as_invitee, *invitee_.signer, accept, {invitee_.key_id},
                                        now_).kind,
            Kind::NotOurs);
  // The proposal itself is handed in where an acceptance is expected. This is an ordinary outcome,
  // not an exception.
  EXPECT_EQ(apply_membership_acceptance(services_of(proposer_), *proposer_.signer, community,
                                        {proposer_.key_id}, now_).kind,
            Kind::NotAnAcceptance);
  try {
    apply_membership_acceptance(services_of(proposer_), *proposer_.signer, accept,
                                {proposer_.key_id}, now_);
    // Reached only if nothing was thrown. ADD_FAILURE records this without leaving the test.
    ADD_FAILURE() << "seated into a community not held here";
  } catch (const MembershipError& error) {
    // No test step stored comm-1, so the roster fold refuses the widening. Its text is passed on
    // behind the prefix "widen community:", under the kind Store.
    EXPECT_EQ(error.kind(), MembershipError::Kind::Store);
    EXPECT_TRUE(std::string(error.what()).starts_with("widen community: room comm-1 is not on"))
        << error.what();
  }
}

TEST_P(MembershipProposals, RepliesToWhatIsNoProposalAreRefused) {
  const engine::EngineServices as_invitee = services_of(invitee_);
  // Runs a call that must throw and hands back the error, so that its kind, code and text can be
  // checked afterwards. Exceptions of another type pass through and fail the test.
  const auto refusal = [&](auto&& call) {
    try {
      call();
    } catch (const MembershipError& error) {
      return error;
    }
    // FAIL would not compile here, since it returns without a value and this lambda has to return
    // an error. The value below only fills that place.
    ADD_FAILURE() << "not refused";
    return MembershipError::invalid("");
  };
  // An id that resolves to no row is Refused and carries a code callers can test.
  const MembershipError unresolved = refusal(
      [&] { put_membership_reply(as_invitee, *invitee_.signer, "no-such-proposal", true); });
  EXPECT_EQ(unresolved.kind(), MembershipError::Kind::Refused);
  EXPECT_EQ(unresolved.code(), kProposalUnresolved);

  const records::Attestation proposal = propose(false, "member");
  const records::Attestation accept =
      put_membership_reply(as_invitee, *invitee_.signer, proposal.attestation_id, true);
  // Here the row exists but has the wrong dimension, which makes the call Invalid instead of
  // unresolved.
  const MembershipError not_a_proposal = refusal(
      [&] { put_membership_reply(as_invitee, *invitee_.signer, accept.attestation_id, false); });
  EXPECT_EQ(not_a_proposal.kind(), MembershipError::Kind::Invalid);
  EXPECT_EQ(std::string(not_a_proposal.what()),
            accept.attestation_id + " is not a membership:proposal:v1 row");

  // An acceptance naming no proposal looks up the empty id.
  records::Attestation unnamed = accept;
  // Edits a copy of the row; the stored acceptance keeps its reference.
  unnamed.attestation_envelope.as_object().erase("references_attestation_id");
  const MembershipError empty_id = refusal([&] {
    apply_membership_acceptance(services_of(proposer_), *proposer_.signer, unnamed,
                                {proposer_.key_id}, now_);
  });
  EXPECT_EQ(empty_id.code(), kProposalUnresolved);

  // A signer without its ML-DSA-65 half authors no membership row.
  const testing::Node classical = testing::make_node(45, *store_->directory, false);
  // The signer is checked when the row is written, so the failure has the kind Store and its text
  // begins with the step that was under way.
  const MembershipError no_pqc = refusal([&] {
    put_membership_proposal(services_of(classical), *classical.signer, false, "fam-1",
                            invitee_.key_id, std::nullopt,
                            base::Instant::from_unix_nanos(now_.unix_nanos() + kDay));
  });
  EXPECT_EQ(no_pqc.kind(), MembershipError::Kind::Store);
  EXPECT_EQ(std::string(no_pqc.what()),
            "membership proposal: signer " + classical.signer->key_id() +
                " has no ML-DSA-65 half \u2014 the federation tier is PQC-mandatory (VR "
                "5.3.2.4.3) and a classical-only signature is refused at the put door");
}

// A family held here whose founder proposes: the accepted invitee is seated by one widening,
// and a second application finds the invitee on the roster with the role offered.
TEST_P(MembershipProposals, AnAcceptedInviteeIsSeatedOnceInAFamilyHeldHere) {
  // The roster starts with the proposer as founder and no one else, so the invitee can only get
  // onto it through the acceptance.
  records::Family family = store::test::family("fam-1", {store::test::member(proposer_.key_id,
                                                                             "founder")});
  // Under this protocol the proposer's signature suffices, and no other member has to sign the
  // widening.
  family.consensus_protocol = "founder_only";
  // Makes the family one that is held here. Without it the acceptance would have no roster to
  // widen.
  store_->directory->put_family_local(family);
  const records::Attestation proposal = propose(false, "member");
  const records::Attestation accept = put_membership_reply(services_of(invitee_), *invitee_.signer,
                                                           proposal.attestation_id, true);
  // Applied by the proposer's node for its own key, the case in which an acceptance changes the
  // roster.
  const AcceptanceOutcome seated = apply_membership_acceptance(
      services_of(proposer_), *proposer_.signer, accept, {proposer_.key_id}, now_);
  EXPECT_EQ(seated.kind, AcceptanceOutcome::Kind::Seated);
  EXPECT_EQ(seated.group_key_id, "fam-1");
  EXPECT_EQ(seated.member_key_id, invitee_.key_id);
  EXPECT_EQ(seated.role, "member");
  EXPECT_FALSE(seated.is_community);
  bool on_roster = false;
  for (const auto& member : store_->directory->active_family_members("fam-1")) {
    // Key and role must match on the same entry; finding the invitee under another role would not
    // count.
    on_roster |= member.key_id == invitee_.key_id && member.role == "member";
  }
  EXPECT_TRUE(on_roster);
  // The same acceptance again, as when a row arrives twice: the roster already has the invitee as
  // "member", so no second widening is reported.
  EXPECT_EQ(apply_membership_acceptance(services_of(proposer_), *proposer_.signer, accept,
                                        {proposer_.key_id}, now_).kind,
            AcceptanceOutcome::Kind::AlreadyMember);
}

// Names each run after its backend, so a failure shows which store it came from.
INSTANTIATE_TEST_SUITE_P(Backends, MembershipProposals,
                         ::testing::Values(Backend::Memory, Backend::Sqlite),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace fenra::edge::rooms
