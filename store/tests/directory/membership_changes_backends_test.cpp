// The cohort-neutral membership changes (add, revoke, swap) and the signed membership writes
// under them, on the three backends: each change lands in the group's rows and the roster
// fold, leaves its membership-change event, and a refused change stores nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/federation/roster/group_version_authority.hpp"
#include "fenra/federation/roster/membership_admissions.hpp"
#include "fenra/records/served_record.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::Cohort;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- The case table ---------------------------------------------------------------------------

const base::Instant kJoined = at("2026-02-01T00:00:00.25Z");
// Removals effective at this instant are expected to be in force at once, so the tests need a
// clock that is already past it. It lies after kJoined, so a member who joined then is removed
// after joining.
const base::Instant kLater = at("2026-03-01T00:00:00Z");

// Every change here carries a signature that the directory checks. SetUp stores the signers'
// public keys and two groups founded by alice; admit and revoke rebuild the value the directory
// will derive from a change and sign it, so the fields they fill in must match the call exactly.
// The tests pass the resulting specs to add_member, revoke_member and swap_member, or copy them
// into signed rows, then read the effect back through roster, event_ids and the list calls.
template <typename Store>
class MembershipChanges : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // The keys go in first: the groups below name them, and the signatures made later are checked
    // against them.
    for (const Signer* s : {&authority_, &alice_, &bob_, &carol_}) put(s->key_id());
    // Founder alice, member bob; a removal signed by alice alone passes the fold's check
    // (founder_only), and so do additions signed by alice.
    records::Family f = family("fam", {member("alice", "founder"), member("bob")});
    // Under this protocol alice's signature suffices, which is why admit signs as her by default
    // and revoke always does.
    f.consensus_protocol = "founder_only";
    this->dir().put_family_local(f);
    records::Community c;
    c.community_key_id = "com";
    c.community_name = "the com";
    c.consensus_protocol = "founder_only";
    c.members = {{"alice", kJoined, "founder"}};
    c.founded_at = at("2026-01-01T00:00:00Z");
    // The community is seeded through the store, while the family above goes in through the
    // directory's local write.
    seed(this->store_, c);
  }

  void put(const std::string& key_id) {
    // Only these four ids are meant: any other id would fall through to carol's keys.
    const Signer* signer = key_id == "authority" ? &authority_
                           : key_id == "alice"   ? &alice_
                           : key_id == "bob"     ? &bob_
                                                 : &carol_;
    records::KeyRecord record = admissible(key_id);
    const records::KeyRecord pinned = signer->record();
    // Both public keys are replaced by the signer's own, so that what the signer signs verifies
    // against the stored record. The other fields stay those of an admissible key.
    record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
    record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
    // The qualification is needed: inside the class, a plain put finds this method and not the
    // free function.
    test::put(this->dir(), record);
  }

  // Drops persist_row_hash, so the signature covers the change without the row hash, which the
  // store computes itself. The rows signed here leave that field empty.
  template <typename Value>
  static base::json::Value signing(Value value) {
    value.as_object().erase("persist_row_hash");
    return value;
  }

  // The admission signature of the widening the cohort's add builds for `m`.
  records::AdmitSpec admit(std::string_view group, const records::RosterMember& m,
                           bool family_group = true, const Signer* by = nullptr) const {
    by = by ? by : &alice_;
    base::json::Value value;
    // The two kinds are signed as different values, so a caller adding to a community or an
    // affiliation has to pass false for family_group.
    if (family_group) {
      // joined_at fills both instants, so the signed value holds no clock reading and signing the
      // same member twice covers the same content.
      value = codecs::family_membership_widening_value(
          {std::string(group), m.key_id, m.joined_at, m.joined_at, m.role, ""});
    } else {
      value = codecs::community_membership_widening_value(
          {std::string(group), m.key_id, m.joined_at, m.joined_at, m.role, ""});
    }
    const auto signature = by->sign(signing(std::move(value)));
    return {by->key_id(), signature.classical, signature.pqc, {}};
  }

  // The removal's signature over the revocation revoke_member builds.
  records::RevokeSpec revoke(std::string_view group, std::string_view removed,
                             base::Instant effective_at, bool family_group = true) const {
    // The effective instant and the reason appear both in this spec and in the value signed below.
    // Changing one without the other makes the signature cover something different from what
    // revoke_member stores.
    records::RevokeSpec removal;
    removal.effective_at = effective_at;
    removal.reason = "left";
    base::json::Value value;
    if (family_group) {
      // The one instant serves as both removed_at and effective_at, and the removal test finds it
      // in both columns of the stored row.
      value = codecs::family_membership_revocation_value({std::string(group), std::string(removed),
                                                          effective_at, effective_at, "left", {}, ""});
    } else {
      value = codecs::community_membership_revocation_value(
          {std::string(group), std::string(removed), effective_at, effective_at, "left", {}, ""});
    }
    const auto signature = alice_.sign(signing(std::move(value)));
    removal.authority_key_id = alice_.key_id();
    removal.scrub_signature_classical = signature.classical;
    removal.scrub_signature_pqc = signature.pqc;
    return removal;
  }

  // Returns the key ids in the order the fold gives them, and the tests rely on that order. A
  // cohort other than family is read as a community.
  std::vector<std::string> roster(Cohort cohort, std::string_view group) const {
    std::vector<std::string> keys;
    const auto rostered = cohort == Cohort::family ? records::RosteredCohort::family
                                                   : records::RosteredCohort::community;
    for (const auto& m : this->dir().active_members(rostered, group)) keys.push_back(m.key_id);
    return keys;
  }

  std::vector<std::string> event_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : this->dir().list_hard_case_events(std::nullopt, std::nullopt)) {
      ids.push_back(e.event_id);
    }
    // The directory lists events newest first, which depends on the clock for additions. Sorting
    // by id gives a fixed order: an addition to fam sorts before any removal, since "fam:" comes
    // before "removed:".
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  Signer authority_{"authority", 1}, alice_{"alice", 2}, bob_{"bob", 3}, carol_{"carol", 4};
};

TYPED_TEST_SUITE(MembershipChanges, AllBackends);

TYPED_TEST(MembershipChanges, AnAdditionIsStoredOnceAndLeavesOneAddedEvent) {
  const records::RosterMember carol{"carol", kJoined, std::nullopt};
  // Taken before the call as a lower bound, because an addition's event is stamped with the time
  // of writing and not with carol's joined_at.
  const base::Instant before = base::Instant::now();
  EXPECT_TRUE(this->dir().add_member(Cohort::family, "fam", carol, this->admit("fam", carol)));
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice", "bob", "carol"));
  const auto events = this->dir().list_hard_case_events(std::string_view("family_membership_change"),
                                                        std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  const records::HardCaseEvent& added = events[0];
  EXPECT_EQ(added.target_key_id, "fam");
  EXPECT_EQ(added.subject_key_id, "carol");
  // Whole seconds are compared, the same resolution the event id carries.
  EXPECT_GE(added.emitted_at.seconds, before.seconds);
  // The id ends in the emission second, which the test cannot know beforehand, so the expected id
  // is built from the event itself.
  EXPECT_EQ(added.event_id,
            "family_membership_change:fam:carol:" + std::to_string(added.emitted_at.seconds));
  EXPECT_EQ(base::json::write_compact(added.detail),
            R"({"change_kind":"added","cohort_key_id":"fam","subject_key_id":"carol"})");

  // The same widening again, and a member already on the roster with its role: no change.
  EXPECT_FALSE(this->dir().add_member(Cohort::family, "fam", carol, this->admit("fam", carol)));
  const records::RosterMember bob{"bob", kLater, std::nullopt};
  // This admission is validly signed and names another joined_at, yet bob is already active with
  // the same role, so no widening is stored and no event is left.
  EXPECT_FALSE(this->dir().add_member(Cohort::family, "fam", bob, this->admit("fam", bob)));
  EXPECT_EQ(this->dir().list_family_membership_widenings_for("fam").size(), 1u);
  EXPECT_EQ(this->event_ids().size(), 1u);

  // An affiliation is a community: its event kind says so, its id keeps the family prefix.
  EXPECT_TRUE(this->dir().add_member(Cohort::affiliations, "com", carol,
                                     this->admit("com", carol, /*family_group=*/false)));
  // An affiliation is stored among the communities, so its roster is read with the community
  // cohort.
  EXPECT_THAT(this->roster(Cohort::community, "com"), ElementsAre("alice", "carol"));
  const auto community = this->dir().list_hard_case_events(
      std::string_view("community_membership_change"), std::nullopt);
  ASSERT_EQ(community.size(), 1u);
  // rfind with position 0 is a prefix test. The emission second that follows is left open.
  EXPECT_EQ(community[0].event_id.rfind("family_membership_change:com:carol:", 0), 0u);
}

TYPED_TEST(MembershipChanges, ARemovalAppendsARowAndItsEventOnce) {
  // The half second tells two renderings apart: the event id takes whole seconds only, while the
  // detail text prints the fraction as .500.
  const base::Instant past = at("2026-02-15T10:00:00.5Z");
  this->dir().revoke_member(Cohort::family, "fam", "bob", this->revoke("fam", "bob", past));
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice"));
  const auto rows = this->dir().list_family_membership_revocations_for("fam");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].removed_at, past);
  EXPECT_EQ(rows[0].effective_at, past);
  EXPECT_FALSE(rows[0].persist_row_hash.empty()) << "the store computes the row hash";

  const auto events = this->dir().list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  // A removal's id is built from its effective instant and not from the clock, so repeating the
  // removal produces the same id and the log keeps one event.
  EXPECT_EQ(events[0].event_id, "family_membership_change:removed:fam:bob:" +
                                    std::to_string(past.seconds));
  EXPECT_EQ(events[0].emitted_at, past);
  EXPECT_EQ(base::json::write_compact(events[0].detail),
            R"({"change_kind":"removed","cohort_key_id":"fam",)"
            R"("effective_at":"2026-02-15T10:00:00.500+00:00","subject_key_id":"bob"})");

  // The same removal again stores nothing more.
  this->dir().revoke_member(Cohort::family, "fam", "bob", this->revoke("fam", "bob", past));
  EXPECT_EQ(this->dir().list_family_membership_revocations_for("fam").size(), 1u);
  EXPECT_EQ(this->event_ids().size(), 1u);

  // A family removal may lie ahead: stored now, in force from then.
  const base::Instant tomorrow =
      base::Instant{base::Instant::now().seconds + 86400, 0};
  // The instant is 86400 seconds, one day, ahead. The fold is read as of now, so alice stays on
  // the roster although her removal already makes a second row beside bob's.
  this->dir().revoke_member(Cohort::family, "fam", "alice", this->revoke("fam", "alice", tomorrow));
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice"));
  EXPECT_EQ(this->dir().list_family_membership_revocations_for("fam").size(), 2u);
}

TYPED_TEST(MembershipChanges, ASwapRemovesThenAdds) {
  const records::RosterMember carol{"carol", kLater, "steward"};
  // The two halves are signed separately, one spec for the removal and one for the admission. The
  // returned bool speaks for the addition only, as the second swap below shows.
  EXPECT_TRUE(this->dir().swap_member(Cohort::family, "fam", "bob", carol,
                                      this->revoke("fam", "bob", kLater),
                                      this->admit("fam", carol)));
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice", "carol"));
  const auto ids = this->event_ids();
  ASSERT_EQ(ids.size(), 2u);
  // The removal is at index 1 because the ids are sorted: "fam:carol" comes before
  // "removed:fam:bob".
  EXPECT_EQ(ids[1], "family_membership_change:removed:fam:bob:" + std::to_string(kLater.seconds));

  // The incoming member already on the roster: the removal stays, the answer is false.
  const records::RosterMember alice{"alice", kJoined, "founder"};
  // Carol joined at kLater, so her removal has to take effect after that.
  const base::Instant again = at("2026-03-02T00:00:00Z");
  // False does not mean that nothing happened: the outgoing member is gone, and the roster shrinks
  // from two to one because alice was already on it.
  EXPECT_FALSE(this->dir().swap_member(Cohort::family, "fam", "carol", alice,
                                       this->revoke("fam", "carol", again),
                                       this->admit("fam", alice)));
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice"));
}

TYPED_TEST(MembershipChanges, RefusedChangesStoreNothing) {
  const records::RosterMember carol{"carol", kJoined, std::nullopt};
  // The call is stored as a function so that refusal_of can run it and capture what it throws.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string kind;
    std::string text;  // empty: the kind alone is checked
  };
  // The classical signature comes from a valid admission of bob, while the post-quantum one still
  // belongs to carol's. One half that does not match must be enough for a refusal.
  records::AdmitSpec forged = this->admit("fam", carol);
  forged.scrub_signature_classical = this->admit("fam", {"bob", kJoined, std::nullopt})
                                         .scrub_signature_classical;
  // The effective instant is set so that the missing authority and signatures are the reason for
  // the refusal, not an empty date.
  records::RevokeSpec unsigned_spec;
  unsigned_spec.effective_at = kLater;
  // The limit is 60 seconds ahead of now. With 120, the instant stays beyond the limit for about a
  // minute after this line, which leaves room for a slow backend.
  const base::Instant ahead{base::Instant::now().seconds + 120, 0};
  // The lambdas capture the locals by reference, so they may run only within this test. The two
  // self cases pass empty or unsigned specs and are still refused for their cohort.
  const std::vector<Case> cases = {
      {"self add", [&] { this->dir().add_member(Cohort::self, "alice", carol, {}); },
       "federation_invalid_argument",
       "invalid argument: add_member: the `self` cohort admits members via "
       "put_identity_occurrence (an occurrence carries device_class / hardware_attestation / "
       "encryption_pubkeys a RosterMember cannot)"},
      {"self swap",
       [&] { this->dir().swap_member(Cohort::self, "alice", "bob", carol, unsigned_spec, {}); },
       "federation_invalid_argument",
       "invalid argument: swap_member: the `self` cohort manages occurrences via "
       "put_identity_occurrence / put_identity_occurrence_revocation"},
      {"unknown family",
       [&] { this->dir().add_member(Cohort::family, "nope", carol, this->admit("nope", carol)); },
       "federation_invalid_argument",
       "invalid argument: add_family_member names unknown family_key_id nope"},
      {"forged admission",
       [&] { this->dir().add_member(Cohort::family, "fam", carol, forged); },
       "federation_federation_tier_unverified", ""},
      {"unsigned removal",
       [&] { this->dir().revoke_member(Cohort::family, "fam", "bob", unsigned_spec); },
       "federation_federation_tier_unverified", ""},
      {"community removal ahead",
       [&] {
         this->dir().revoke_member(Cohort::community, "com", "alice",
                                   this->revoke("com", "alice", ahead, false));
       },
       "federation_invalid_argument", ""},
      {"removal from an unknown community",
       [&] {
         this->dir().revoke_member(Cohort::community, "gone", "alice",
                                   this->revoke("gone", "alice", kLater, false));
       },
       "federation_invalid_argument", "invalid argument: gone does not exist in federation_communities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of(c.call);
    EXPECT_EQ(error.kind_token(), c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(std::string(error.what()), c.text);
    }
  }
  // The call is repeated because the table compares either a whole text or none, and here only a
  // part of the text is checked.
  const FederationError ahead_error = refusal_of([&] {
    this->dir().revoke_member(Cohort::community, "com", "alice",
                              this->revoke("com", "alice", ahead, false));
  });
  EXPECT_THAT(std::string(ahead_error.what()),
              ::testing::HasSubstr("is future-dated (> now + 60s); community removal is immediate "
                                   "for forward-secrecy (SecReview F4)"));
  // One look after all the cases covers them together: a row or event left by any refused call on
  // fam or com would show up here.
  EXPECT_THAT(this->dir().list_family_membership_widenings_for("fam"), IsEmpty());
  EXPECT_THAT(this->dir().list_family_membership_revocations_for("fam"), IsEmpty());
  EXPECT_THAT(this->dir().list_community_membership_revocations_for("com"), IsEmpty());
  EXPECT_THAT(this->event_ids(), IsEmpty());
  EXPECT_THAT(this->roster(Cohort::family, "fam"), ElementsAre("alice", "bob"));
}

TYPED_TEST(MembershipChanges, EightWritersOfOneChangeStoreItOnce) {
  records::SignedFamilyMembershipWidening widening;
  // These fields must equal the ones admit signs: kJoined for both instants, no role and an empty
  // row hash. Otherwise the borrowed signature would not match the row.
  widening.family_membership_widening = {"fam", "carol", kJoined, kJoined, std::nullopt, ""};
  const records::AdmitSpec admission = this->admit("fam", {"carol", kJoined, std::nullopt});
  widening.authority_key_id = admission.authority_key_id;
  widening.scrub_signature_classical = admission.scrub_signature_classical;
  widening.scrub_signature_pqc = admission.scrub_signature_pqc;
  records::SignedFamilyMembershipRevocation revocation;
  // The same holds here: revoke signs kLater twice and the reason "left".
  revocation.family_membership_revocation = {"fam", "bob", kLater, kLater, "left", {}, ""};
  const records::RevokeSpec removal = this->revoke("fam", "bob", kLater);
  revocation.authority_key_id = removal.authority_key_id;
  revocation.scrub_signature_classical = removal.scrub_signature_classical;
  revocation.scrub_signature_pqc = removal.scrub_signature_pqc;

  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // Eight threads each write both rows, sixteen writes in all. The lambda holds references to
    // the two rows, which live until after the joins, and it makes no assertions; an exception
    // leaving it would end the whole process.
    writers.emplace_back([&] {
      this->dir().put_family_membership_widening(widening);
      this->dir().put_family_membership_revocation(revocation);
    });
  }
  // Joined before anything is read, so the counts below see the result of all the writes.
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(this->dir().list_family_membership_widenings_for("fam").size(), 1u);
  EXPECT_EQ(this->dir().list_family_membership_revocations_for("fam").size(), 1u);
  // Only the removal leaves an event: the signed widening is written directly here, and the added
  // event is left by add_member.
  EXPECT_THAT(this->event_ids(),
              ElementsAre("family_membership_change:removed:fam:bob:" +
                          std::to_string(kLater.seconds)));
}

TYPED_TEST(MembershipChanges, TheHardCaseLogKeepsTheFirstEventAndListsNewestFirst) {
  records::HardCaseEvent first{"e:1", "k", "t", std::nullopt, base::json::parse(R"({"n":1})"),
                               at("2026-01-01T00:00:00Z")};
  // The same event id with another detail, so the two can be told apart when the log is read.
  records::HardCaseEvent repeat = first;
  repeat.detail = base::json::parse(R"({"n":2})");
  records::HardCaseEvent other{"e:2", "other", std::nullopt, "s", base::json::parse("{}"),
                               at("2026-01-02T00:00:00.5Z")};
  this->dir().record_hard_case(first);
  this->dir().record_hard_case(repeat);
  this->dir().record_hard_case(other);
  const auto all = this->dir().list_hard_case_events(std::nullopt, std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  // Newest first: the event of 2 January precedes the one of 1 January. Comparing whole events
  // shows that the detail kept is {"n":1}.
  EXPECT_EQ(all[0], other);
  EXPECT_EQ(all[1], first);
  EXPECT_THAT(this->dir().list_hard_case_events(std::string_view("k"), std::nullopt),
              ElementsAre(first));
  // The bound lies one second after the first event, so only the later one passes.
  EXPECT_THAT(this->dir().list_hard_case_events(std::nullopt, at("2026-01-01T00:00:01Z")),
              ElementsAre(other));
}

// The signed feeds list every admitted change with its admission instant, and a lineage-root
// version of the family is held to the fold of those changes.
TYPED_TEST(MembershipChanges, SignedChangesFeedTheFoldThatALineageRootVersionMustMatch) {
  const records::RosterMember carol{"carol", kJoined, std::nullopt};
  const base::Instant before = base::Instant::now();
  ASSERT_TRUE(this->dir().add_member(Cohort::family, "fam", carol, this->admit("fam", carol)));
  this->dir().revoke_member(Cohort::family, "fam", "bob", this->revoke("fam", "bob", kLater));

  const auto widenings =
      this->dir().list_signed_family_membership_widenings_since(std::nullopt, 4294967295u);
  ASSERT_EQ(widenings.size(), 1u);
  EXPECT_EQ(widenings[0].widening.family_membership_widening.member_key_id, "carol");
  EXPECT_EQ(widenings[0].widening.authority_key_id, "alice");
  // The admission instant is this node's own clock: kJoined, which the signature covers, lies
  // before `before` and would fail this check.
  EXPECT_GE(widenings[0].admitted_at, before) << "admitted when this node stored it";
  const auto revocations =
      this->dir().list_signed_family_membership_revocations_since(std::nullopt, 4294967295u);
  ASSERT_EQ(revocations.size(), 1u);
  EXPECT_EQ(revocations[0].revocation.family_membership_revocation.removed_identity_key_id, "bob");
  // Equality is allowed, as both changes can be admitted within one tick of the clock.
  EXPECT_GE(revocations[0].admitted_at, widenings[0].admitted_at);
  EXPECT_THAT(
      this->dir().list_signed_community_membership_widenings_since(std::nullopt, 4294967295u),
      IsEmpty());

  const auto admissions =
      federation::roster::membership_change_admissions(this->dir(), family("fam", {}));
  // The family passed in has no members, so both entries must come from the change rows stored in
  // the directory.
  ASSERT_EQ(admissions.size(), 2u);
  EXPECT_EQ(admissions.begin()->first.member_key_id, "bob") << "revocations first";
  EXPECT_EQ(admissions.begin()->second, revocations[0].admitted_at);

  // The version declares the roster before the changes: both disagree, by key.
  records::Family stale = family("fam", {member("alice", "founder"), member("bob")});
  stale.consensus_protocol = "founder_only";
  // A non-empty charter digest makes this version a lineage root, which is what subjects it to the
  // comparison with the fold.
  stale.charter_digest = "charter";
  // Taken after both changes, so the fold up to this instant includes them.
  const base::Instant now = base::Instant::now();
  try {
    federation::roster::check_group_version_authority(stale, this->dir(), now);
    ADD_FAILURE() << "a disagreeing lineage-root version passed";
  } catch (const FederationError& error) {
    EXPECT_EQ(error.kind_token(), "federation_lineage_version_disagrees_with_roster_fold");
    // Both directions are reported: bob is in the version but removed from the fold, and carol is
    // in the fold but absent from the version.
    EXPECT_THAT(std::string(error.what()), ::testing::HasSubstr("fam: the version's roster "
                                                                "disagrees with the fold of the "
                                                                "roster rows effective up to it "
                                                                "at [\"bob\", \"carol\"]"));
  }
  records::Family current = stale;
  // With bob replaced by carol the roster equals the fold. The check reports a disagreement by
  // throwing, so returning is the pass.
  current.members = {member("alice", "founder"), member("carol")};
  federation::roster::check_group_version_authority(current, this->dir(), now);
  // The roster is still the outdated one; only the cleared digest lets it through.
  stale.charter_digest.clear();  // not a lineage root: passes unread
  federation::roster::check_group_version_authority(stale, this->dir(), now);
}

}  // namespace
}  // namespace fenra::store::test

namespace fenra::store::test {
namespace {

// The groups a member is actively in, as whole records (one instant, the roster fold) and as
// key ids (each group read again, a dissolved family left out), in key order whatever order the
// groups were stored in.
TYPED_TEST(MembershipChanges, TheGroupsAMemberIsActivelyInLeaveOutEffectiveRemovals) {
  const auto& dir = this->dir();
  const base::Instant past = at("2026-02-15T10:00:00Z");
  records::Family dissolved = family("fam-z", {member("bob")});
  // Already dissolved, with bob still on its roster, so it tells the calls that ignore dissolution
  // from the one that does not.
  dissolved.dissolved_at = at("2026-02-20T00:00:00Z");
  dir.put_family_local(dissolved);
  // Bob twice on one roster still yields the family once.
  dir.put_family_local(family("fam-0", {member("bob"), member("bob", "keeper")}));
  dir.revoke_member(Cohort::family, "fam", "bob", this->revoke("fam", "bob", past));

  records::Community kept;
  kept.community_key_id = "com-0";
  kept.community_name = "the com-0";
  kept.consensus_protocol = "founder_only";
  // Alice is the founder here as well, so revoke can sign bob's removal from a community with this
  // roster.
  kept.members = {{"alice", kJoined, "founder"}, {"bob", kJoined, std::nullopt}};
  kept.founded_at = at("2026-01-01T00:00:00Z");
  seed(this->store_, kept);
  // A copy with the same members under another id. Bob is removed from this one alone, so the two
  // differ only by that removal.
  records::Community left = kept;
  left.community_key_id = "com-1";
  left.community_name = "the com-1";
  seed(this->store_, left);
  dir.revoke_member(Cohort::community, "com-1", "bob",
                    this->revoke("com-1", "bob", past, /*family_group=*/false));

  // The three family calls narrow step by step. This one lists every family naming bob, the active
  // list drops fam because of his removal, and the key id list also drops the dissolved fam-z,
  // leaving fam-0.
  EXPECT_THAT(family_ids(dir.list_families_for_member("bob")),
              ElementsAre("fam", "fam-0", "fam-z"));
  EXPECT_THAT(family_ids(dir.list_families_for_member_active("bob")),
              ElementsAre("fam-0", "fam-z"));
  EXPECT_THAT(dir.active_family_key_ids_for("bob"), ElementsAre("fam-0"));
  std::vector<std::string> communities;
  for (const auto& c : dir.list_communities_for_member_active("bob")) {
    communities.push_back(c.community_key_id);
  }
  EXPECT_THAT(communities, ElementsAre("com-0"));
  EXPECT_THAT(dir.active_community_key_ids_for("bob"), ElementsAre("com-0"));
  // Removing bob from com-1 leaves alice's own membership there untouched.
  EXPECT_THAT(dir.active_community_key_ids_for("alice"), ElementsAre("com", "com-0", "com-1"));
  EXPECT_THAT(dir.active_family_key_ids_for("alice"), ElementsAre("fam"));

  // Carol has a stored key but belongs to no group. The other two differ from bob by a capital and
  // a trailing space, so ids must match exactly.
  for (const char* nobody : {"carol", "Bob", "bob "}) {
    SCOPED_TRACE(nobody);
    EXPECT_THAT(dir.list_families_for_member_active(nobody), IsEmpty());
    EXPECT_THAT(dir.list_communities_for_member_active(nobody), IsEmpty());
    EXPECT_THAT(dir.active_family_key_ids_for(nobody), IsEmpty());
    EXPECT_THAT(dir.active_community_key_ids_for(nobody), IsEmpty());
  }
}

}  // namespace
}  // namespace fenra::store::test
