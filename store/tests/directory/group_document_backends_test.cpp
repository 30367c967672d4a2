// The group document a membership change is built from and verified against, and the live
// members' key records, on every backend: the roster read at the current instant (a change that
// takes effect later is not yet applied), a role defaulting to "member", a dissolved family
// still documented, an empty roster as an empty list, and a roster member without a key record
// refusing the whole key read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/roster_change.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::crossing::testing::Signer;
using records::Cohort;
using records::FederationError;
using records::RosteredCohort;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kNoGroupLookup = "the capsule proxy carries no roster signer listing";

template <typename Store>
class GroupDocument : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const Signer* s : {&alice_, &bob_, &carol_}) {
      records::KeyRecord record = admissible(s->key_id());
      const records::KeyRecord pinned = s->record();
      record.pubkey_ed25519_base64 = pinned.pubkey_ed25519_base64;
      record.pubkey_ml_dsa_65_base64 = pinned.pubkey_ml_dsa_65_base64;
      put(this->direct(), record);
    }
    // Founder alice, member bob without a role; founder_only lets alice alone sign a change.
    records::Family f = family("fam", {member("alice", "founder"), member("bob")});
    f.consensus_protocol = "founder_only";
    f.consensus_protocol_entrenched = true;
    this->direct().put_family_local(f);
    records::Community c;
    c.community_key_id = "com";
    c.community_name = "the com";
    c.consensus_protocol = "founder_only";
    c.members = {{"alice", at("2026-02-01T00:00:00Z"), "founder"},
                 {"bob", at("2026-02-01T00:00:00Z"), std::nullopt}};
    c.founded_at = at("2026-01-01T00:00:00Z");
    seed(this->store_, c);
  }

  template <typename Value>
  static base::json::Value signing(Value value) {
    value.as_object().erase("persist_row_hash");
    return value;
  }

  records::AdmitSpec admit(const records::RosterMember& m) const {
    const auto signature = alice_.sign(signing(codecs::family_membership_widening_value(
        {"fam", m.key_id, m.joined_at, m.joined_at, m.role, ""})));
    return {alice_.key_id(), signature.classical, signature.pqc, {}};
  }

  records::RevokeSpec revoke(std::string_view removed, base::Instant effective_at) const {
    records::RevokeSpec removal;
    removal.effective_at = effective_at;
    removal.reason = "left";
    const auto signature = alice_.sign(signing(codecs::family_membership_revocation_value(
        {"fam", std::string(removed), effective_at, effective_at, "left", {}, ""})));
    removal.authority_key_id = alice_.key_id();
    removal.scrub_signature_classical = signature.classical;
    removal.scrub_signature_pqc = signature.pqc;
    return removal;
  }

  // Writes go to the store itself (the capsule proxy carries no family write); every read goes
  // through dir().
  const federation::FederationDirectory& direct() const { return *this->store_.directory; }

  std::string document(RosteredCohort cohort, std::string_view group) const {
    return base::json::write_compact(this->dir().membership_change_base(cohort, group));
  }

  Signer alice_{"alice", 2}, bob_{"bob", 3}, carol_{"carol", 4};
};
TYPED_TEST_SUITE(GroupDocument, AllBackends);

TYPED_TEST(GroupDocument, StatesTheGroupAsItStandsNow) {
  if (over_capsule<TypeParam>()) GTEST_SKIP() << kNoGroupLookup;
  const std::string family_document =
      R"({"consensus_protocol":"founder_only","consensus_protocol_entrenched":true,)"
      R"("family_key_id":"fam","family_name":"the fam","members":[)"
      R"({"key_id":"alice","role":"founder"},{"key_id":"bob","role":"member"}]})";
  EXPECT_EQ(this->document(RosteredCohort::family, "fam"), family_document);
  // An affiliations group is read as a community; neither ever shows entrenchment.
  for (RosteredCohort cohort : {RosteredCohort::community, RosteredCohort::affiliations}) {
    EXPECT_EQ(this->document(cohort, "com"),
              R"({"consensus_protocol":"founder_only","consensus_protocol_entrenched":false,)"
              R"("family_key_id":"com","family_name":"the com","members":[)"
              R"({"key_id":"alice","role":"founder"},{"key_id":"bob","role":"member"}]})");
  }

  // A removal tomorrow and an addition half a minute ahead (the most a widening may lie ahead)
  // leave today's document unchanged.
  const base::Instant now = base::Instant::now();
  this->direct().revoke_member(Cohort::family, "fam", "bob",
                               this->revoke("bob", base::Instant{now.seconds + 86400, 0}));
  const records::RosterMember carol{"carol", base::Instant{now.seconds + 30, 0}, "steward"};
  (void)this->direct().add_member(Cohort::family, "fam", carol, this->admit(carol));
  EXPECT_EQ(this->document(RosteredCohort::family, "fam"), family_document);
}

TYPED_TEST(GroupDocument, ADissolvedFamilyAndAnEmptyRosterAreStillDocumented) {
  if (over_capsule<TypeParam>()) GTEST_SKIP() << kNoGroupLookup;
  records::Family dissolved = family("fam-gone", {member("alice", "founder")});
  dissolved.dissolved_at = at("2026-03-01T00:00:00Z");
  this->direct().put_family_local(dissolved);
  EXPECT_EQ(this->document(RosteredCohort::family, "fam-gone"),
            R"({"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
            R"("family_key_id":"fam-gone","family_name":"the fam-gone","members":[)"
            R"({"key_id":"alice","role":"founder"}]})");

  this->direct().put_family_local(family("fam-empty", {}));
  EXPECT_EQ(this->document(RosteredCohort::family, "fam-empty"),
            R"({"consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
            R"("family_key_id":"fam-empty","family_name":"the fam-empty","members":[]})");
  EXPECT_THAT(this->dir().active_member_keys(RosteredCohort::family, "fam-empty"), IsEmpty());
}

TYPED_TEST(GroupDocument, UnknownGroupsAndTheSelfCohortAreRefused) {
  if (over_capsule<TypeParam>()) GTEST_SKIP() << kNoGroupLookup;
  struct Case {
    RosteredCohort cohort;
    const char* group;
    const char* text;
  };
  const Case cases[] = {
      {RosteredCohort::self, "alice",
       "invalid argument: the `self` cohort has no quorum / membership-change envelope"},
      {RosteredCohort::family, "com", "invalid argument: unknown family group com"},
      {RosteredCohort::community, "fam", "invalid argument: unknown community group fam"},
      {RosteredCohort::affiliations, "nope", "invalid argument: unknown community group nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FederationError error = refusal_of([&] { this->document(c.cohort, c.group); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()), c.text);
  }
}

// An addition changes the roster unless the key is on it, with that role, at the new
// joined_at; the document follows.
TYPED_TEST(GroupDocument, AnAdditionReRolesOrReAdmitsAndARepeatIsNoChange) {
  if (over_capsule<TypeParam>()) GTEST_SKIP() << kNoGroupLookup;
  const auto& dir = this->direct();
  const base::Instant removed = at("2026-03-01T00:00:00Z");
  const base::Instant back = at("2026-03-02T00:00:00Z");
  const base::Instant re_roled = at("2026-03-03T00:00:00Z");
  dir.revoke_member(Cohort::family, "fam", "bob", this->revoke("bob", removed));
  const records::RosterMember bob_again{"bob", back, std::nullopt};
  const records::RosterMember bob_steward{"bob", re_roled, "steward"};
  EXPECT_TRUE(dir.add_member(Cohort::family, "fam", bob_again, this->admit(bob_again)));
  EXPECT_TRUE(dir.add_member(Cohort::family, "fam", bob_steward, this->admit(bob_steward)));
  EXPECT_FALSE(dir.add_member(Cohort::family, "fam", bob_again, this->admit(bob_again)));
  EXPECT_FALSE(dir.add_member(Cohort::family, "fam", bob_steward, this->admit(bob_steward)));
  EXPECT_EQ(dir.list_family_membership_widenings_for("fam").size(), 2u);
  EXPECT_EQ(this->document(RosteredCohort::family, "fam"),
            R"({"consensus_protocol":"founder_only","consensus_protocol_entrenched":true,)"
            R"("family_key_id":"fam","family_name":"the fam","members":[)"
            R"({"key_id":"alice","role":"founder"},{"key_id":"bob","role":"steward"}]})");
}

// The capsule proxy carries the family and community lookups but neither the roster signer
// listings the active roster is folded from nor the occurrence listing: the interface's own
// bodies run there and hand the proxy's refusal back unchanged.
TYPED_TEST(GroupDocument, OverTheCapsuleTheUncarriedReadIsNamed) {
  if (!over_capsule<TypeParam>()) GTEST_SKIP() << "the stores carry every read";
  const auto& dir = this->dir();
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* method;
  };
  const Case cases[] = {
      {"family document", [&] { dir.membership_change_base(RosteredCohort::family, "fam"); },
       "family_roster_signers"},
      {"community document",
       [&] { dir.membership_change_base(RosteredCohort::affiliations, "com"); },
       "community_roster_signers"},
      {"family keys", [&] { dir.active_member_keys(RosteredCohort::family, "fam"); },
       "family_roster_signers"},
      {"community keys", [&] { dir.active_member_keys(RosteredCohort::community, "com"); },
       "community_roster_signers"},
      {"self keys", [&] { dir.active_member_keys(RosteredCohort::self, "alice"); },
       "list_identity_occurrences_for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FederationError error = refusal_of(c.call);
    EXPECT_EQ(error.kind_token(), "federation_ops_proxy_unsupported");
    EXPECT_EQ(std::string(error.what()),
              std::string("directory ops proxy: method ") + c.method +
                  " has no DirectoryOp \u2014 the consumer needs it; add the op in persist "
                  "(FenraPersist#329)");
  }
  // The self cohort's refusal is the body's own, made before any read.
  EXPECT_EQ(std::string(refusal_of([&] {
                          dir.membership_change_base(RosteredCohort::self, "alice");
                        }).what()),
            "invalid argument: the `self` cohort has no quorum / membership-change envelope");
}

TYPED_TEST(GroupDocument, MemberKeysAreOnePerLiveMemberOrARefusal) {
  if (over_capsule<TypeParam>()) GTEST_SKIP() << kNoGroupLookup;
  const auto& dir = this->dir();
  EXPECT_THAT(key_ids(dir.active_member_keys(RosteredCohort::family, "fam")),
              ElementsAre("alice", "bob"));
  // A record past its validity window is still the member's record.
  records::KeyRecord lapsed = admissible("dave");
  lapsed.valid_until = at("2026-01-03T00:00:00Z");
  put(this->direct(), lapsed);
  records::IdentityOccurrence phone;
  phone.identity_key_id = "alice";
  phone.occurrence_key_id = "dave";
  phone.device_class = "phone";
  phone.asserted_at = at("2025-01-01T10:00:00Z");
  this->direct().put_identity_occurrence_local(phone);
  const auto self_keys = dir.active_member_keys(RosteredCohort::self, "alice");
  ASSERT_EQ(self_keys.size(), 1u);
  EXPECT_EQ(self_keys[0].key_id, "dave");
  EXPECT_EQ(self_keys[0].valid_until, lapsed.valid_until);
  EXPECT_THAT(dir.active_member_keys(RosteredCohort::self, "bob"), IsEmpty());

  // A roster member without a key record refuses the read, naming the cohort's own word (a
  // family's members must be registered to be written, a seeded community's need not be).
  records::Community broken;
  broken.community_key_id = "com-broken";
  broken.community_name = "broken";
  broken.consensus_protocol = "founder_only";
  broken.members = {{"alice", at("2026-02-01T00:00:00Z"), "founder"},
                    {"ghost", at("2026-02-01T00:00:00Z"), std::nullopt},
                    {"bob", at("2026-02-01T00:00:00Z"), std::nullopt}};
  broken.founded_at = at("2026-01-01T00:00:00Z");
  seed(this->store_, broken);
  struct Case {
    RosteredCohort cohort;
    const char* group;
    const char* text;
  };
  const Case cases[] = {
      {RosteredCohort::community, "com-broken", "roster member ghost of community com-broken"},
      {RosteredCohort::affiliations, "com-broken",
       "roster member ghost of affiliations com-broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FederationError error = refusal_of([&] { dir.active_member_keys(c.cohort, c.group); });
    EXPECT_EQ(error.kind_token(), "federation_invalid_argument");
    EXPECT_EQ(std::string(error.what()),
              std::string("invalid argument: active_member_keys: ") + c.text +
                  " has no federation_keys row (broken roster \u2014 refusing to undercount a "
                  "quorum)");
  }
}

}  // namespace
}  // namespace fenra::store::test
