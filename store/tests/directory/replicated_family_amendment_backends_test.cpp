// A replicated family row settled against the held family on the SQLite and PostgreSQL
// backends, with real Ed25519 + ML-DSA-65 members: an amendment is written only under a fresh
// proof whose envelope binds it, adds no member and meets the family's quorum (a self-leave on
// the leaver's signature alone); a dissolved family takes no further version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/federation/family/replicated_family_amendment.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/signed_family.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::family::apply_replicated_family_amendment;
using federation::family::FamilyAmendmentOutcome;
using federation::membership::test::HybridMember;
using records::Cohort;
using records::FederationError;
using records::ThresholdSignature;

// Starts each test with one held family, fam-r, of founders r-a, r-b and r-c under the majority
// protocol. The key r-d is registered but not a member, so a test can offer it as an addition.
// Amendments are derived from whatever row the store holds at that moment, so a test must apply
// one before it builds the next.
template <typename Store>
class ReplicatedFamilyAmendment : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    members_ = new std::vector<HybridMember>();
    // Keys are made once per suite and shared by its tests. The size is read before the element is
    // added, so the second argument runs 70, 71, 72, 73 and differs for each member.
    for (const char* id : {"r-a", "r-b", "r-c", "r-d"}) {
      members_->emplace_back(id, static_cast<std::uint8_t>(70 + members_->size()));
    }
  }
  static void TearDownTestSuite() { delete members_; }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before the directory is used.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The public halves go into the directory before any row is offered, because signatures made
    // by these members are checked against the registered keys.
    for (const HybridMember& m : *members_) {
      records::KeyRecord key = admissible(m.key_id());
      key.pubkey_ed25519_base64 = m.ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
      put(this->dir(), key);
    }
    // Three founders under majority means that one signature is too few and two are enough, which
    // the tests below rely on. This row becomes version 1.
    records::Family held = family(
        "fam-r", {member("r-a", "founder"), member("r-b", "founder"), member("r-c", "founder")});
    held.consensus_protocol = "majority";
    this->dir().put_family_local(held);
  }

  static const HybridMember& key(std::size_t i) { return (*members_)[i]; }

  // The held row changed by `change`, chained to it, with a proof over the store's envelope
  // for the new roster signed by `signers`.
  records::SignedFamily offer(const std::function<void(records::Family&)>& change,
                              std::initializer_list<std::size_t> signers) const {
    // The copy keeps the held persist_row_hash, and nothing here computes a new one for the
    // changed content. The lookup is dereferenced unchecked, so fam-r must be held.
    records::SignedFamily row;
    const records::Family held = *this->dir().lookup_family("fam-r");
    row.family = held;
    row.family.prev_head_digest = held.persist_row_hash;
    change(row.family);
    // The ids are collected after the change, so the envelope names the roster being proposed:
    // with the last of three members dropped it lists r-a and r-b.
    std::vector<std::string> ids;
    for (const records::FamilyMember& m : row.family.members) ids.push_back(m.key_id);
    json::Value envelope = this->dir().build_membership_change_envelope(
        Cohort::family, "fam-r", ids, false, std::string_view(row.family.consensus_protocol));
    // The envelope call is given neither the family name nor a dissolution instant, so both are
    // set here. This must happen before the signing loop below, since a signature covers the
    // envelope as it stands when cosign is called.
    envelope.as_object().set("family_name", row.family.family_name);
    if (row.family.dissolved_at) {
      envelope.as_object().set("dissolved_at", base::format_rfc3339(*row.family.dissolved_at));
    }
    records::GroupSupersedeProof proof;
    proof.change_envelope = envelope;
    // Ties the proof to the version held now. Once another amendment is applied, a proof built
    // earlier names a superseded row.
    proof.prior_persist_row_hash = held.persist_row_hash;
    for (std::size_t i : signers) proof.quorum_signatures.push_back(key(i).cosign(envelope));
    row.supersede_proof = proof;
    return row;
  }
  std::vector<std::uint32_t> versions() const {
    std::vector<std::uint32_t> out;
    for (const records::GroupVersion& v :
         this->dir().list_group_versions(Cohort::family, "fam-r")) {
      out.push_back(v.version);
    }
    return out;
  }

  static std::vector<HybridMember>* members_;
};
template <typename Store>
std::vector<HybridMember>* ReplicatedFamilyAmendment<Store>::members_ = nullptr;

TYPED_TEST_SUITE(ReplicatedFamilyAmendment, AllBackends);

TYPED_TEST(ReplicatedFamilyAmendment, QuorumAmendmentIsWrittenOnceWithItsAuthorization) {
  // Two of three founders sign, and r-c, who is dropped, is not among them.
  const records::SignedFamily row = this->offer(
      [](records::Family& f) {
        // The rename matters as much as the removal: dropping r-c alone under these same two
        // signatures is judged as a self-leave and refused because the leaver did not sign, as the
        // refusal cases show.
        f.family_name = "Replicated, narrowed";
        f.members.pop_back();
      },
      {0, 1});
  EXPECT_EQ(apply_replicated_family_amendment(this->dir(), row),
            FamilyAmendmentOutcome::Superseded);
  EXPECT_EQ(this->dir().lookup_family("fam-r")->members.size(), 2u);
  const auto chain = this->dir().list_group_versions(Cohort::family, "fam-r");
  ASSERT_EQ(chain.size(), 2u);
  // The authorization sits on the version that was replaced, not on the one it let in: chain[0] is
  // version 1. It has just two entries, the envelope and the signatures, so the prior row hash is
  // not repeated there.
  ASSERT_TRUE(chain[0].authorization);
  ASSERT_TRUE(chain[0].authorization->is_object());
  EXPECT_EQ(chain[0].authorization->as_object().size(), 2u);
  EXPECT_EQ(*chain[0].authorization->find("change_envelope"), row.supersede_proof->change_envelope);
  EXPECT_EQ(chain[0].authorization->find("quorum_signatures")->as_array().size(), 2u);

  // The same row delivered again writes nothing.
  EXPECT_EQ(apply_replicated_family_amendment(this->dir(), row), FamilyAmendmentOutcome::Unchanged);
  // The redelivered proof names version 1 as its prior row while version 2 is held, yet the
  // outcome is unchanged and not a stale proof: equal content settles the row before the age of
  // its proof counts.
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u, 2u));
}

TYPED_TEST(ReplicatedFamilyAmendment, RefusalsLeaveTheHeldVersion) {
  const auto renamed = [](records::Family& f) { f.family_name = "Replicated, renamed"; };
  struct Case {
    const char* name;
    std::function<records::SignedFamily()> make;
    const char* token;
    const char* text;  // a part of the refusal's text
  };
  // Each case departs from the same version 1. That holds only because a refusal writes nothing; a
  // case that got through would change the held row the later ones build on.
  const std::vector<Case> cases = {
      {"no proof",
       [&] {
         records::SignedFamily row = this->offer(renamed, {0, 1});
         row.supersede_proof.reset();
         return row;
       },
       "federation_conflict", "family fam-r already exists with DIFFERENT content"},
      {"stale proof",
       [&] {
         records::SignedFamily row = this->offer(renamed, {0, 1});
         // The signatures cover the envelope and not this field, so they stay as they were and the
         // refusal turns on the mismatch with the held row hash.
         row.supersede_proof->prior_persist_row_hash = std::string(64, 'a');
         return row;
       },
       "federation_conflict", "stale supersede_proof"},
      {"an added member, whatever the quorum",
       [&] {
         return this->offer(
             [](records::Family& f) {
               // The newcomer has a registered key and signs along with all three founders, so
               // neither an unknown key nor a missing signature can explain the refusal.
               f.members.push_back({"r-d", f.members[0].joined_at, std::string("founder")});
             },
             {0, 1, 2, 3});
       },
       "federation_membership_acceptance_refused", "membership_supersede_cannot_add"},
      {"a short quorum", [&] { return this->offer(renamed, {0}); }, "federation_invalid_argument",
       "majority: 1 of 3 signed"},
      {"a self-leave signed by another member",
       [&] {
         return this->offer([](records::Family& f) { f.members.pop_back(); }, {0, 1});
       },
       "federation_invalid_argument", "the leaver did not sign"},
      {"a founding row that is dissolved",
       [&] {
         records::SignedFamily row = this->offer(renamed, {0, 1});
         // With an id the store does not hold, the row counts as a founding one, and its proof no
         // longer matters. The dissolution instant set next is then what makes it inadmissible.
         row.family.family_key_id = "fam-unknown";
         row.family.dissolved_at = at("2026-03-01T12:00:00Z");
         return row;
       },
       "federation_invalid_argument", "a founding record cannot be dissolved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::SignedFamily row = c.make();
    const FederationError error =
        refusal_of([&] { apply_replicated_family_amendment(this->dir(), row); });
    // The token alone does not tell the cases apart: two share federation_conflict and three share
    // federation_invalid_argument. The text shows that the intended rule refused the row.
    EXPECT_EQ(error.kind_token(), c.token) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u));
  }
  // A row of a family not held is left to the caller as a founding row.
  records::SignedFamily founding = this->offer(renamed, {});
  founding.family.family_key_id = "fam-new";
  // An empty result, rather than an outcome or an error, hands the row back. The offer carries no
  // signature at all, so no quorum is judged for a family that is not held.
  EXPECT_FALSE(apply_replicated_family_amendment(this->dir(), founding));
}

TYPED_TEST(ReplicatedFamilyAmendment, SelfLeaveStandsOnTheLeaverAloneAndDissolutionIsFinal) {
  // Index 2 is r-c, the member that pop_back removes. One signature of three would fall short of
  // the majority, so this passes only as a self-leave.
  const records::SignedFamily leave =
      this->offer([](records::Family& f) { f.members.pop_back(); }, {2});
  EXPECT_EQ(apply_replicated_family_amendment(this->dir(), leave),
            FamilyAmendmentOutcome::Superseded);

  // A dissolution may change nothing but dissolved_at.
  const records::SignedFamily greedy = this->offer(
      [](records::Family& f) {
        f.dissolved_at = at("2026-03-01T12:00:00Z");
        f.family_name = "Renamed on the way out";
      },
      {0, 1});
  EXPECT_THAT(
      refusal_of([&] { apply_replicated_family_amendment(this->dir(), greedy); }).what(),
      ::testing::HasSubstr("a dissolution is terminal and changes nothing but dissolved_at"));

  const records::SignedFamily dissolving =
      this->offer([](records::Family& f) { f.dissolved_at = at("2026-03-01T12:00:00Z"); }, {0, 1});
  EXPECT_EQ(apply_replicated_family_amendment(this->dir(), dissolving),
            FamilyAmendmentOutcome::Superseded);
  // The offer copies the dissolved row and keeps its dissolution instant, and both members sign.
  // The state of the held family decides, whatever the quorum.
  const records::SignedFamily after =
      this->offer([](records::Family& f) { f.family_name = "Afterlife"; }, {0, 1});
  EXPECT_EQ(refusal_of([&] { apply_replicated_family_amendment(this->dir(), after); }).kind_token(),
            "federation_group_dissolved");
  // Versions 1, 2 and 3 are the founding row, the leave and the dissolution; the two refused
  // offers added none.
  EXPECT_THAT(this->versions(), ::testing::ElementsAre(1u, 2u, 3u));
}

}  // namespace
}  // namespace fenra::store::test
