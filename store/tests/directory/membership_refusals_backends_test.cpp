// The membership and quorum operations' refusals on every backend, as one table: each case's
// text on the memory, SQLite and PostgreSQL stores, and, when the same table runs through the
// directory capsule and the directory ops proxy, the text it ends with there. The proxy carries
// no family or community read or write, so every case that reaches one ends with the proxy's
// refusal naming the first operation it reached; the self cohort's own refusals and the reads
// the capsule carries answer as on the stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/signed_family.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using records::Cohort;

// Builds the whole refusal the proxy gives for an operation it does not carry, so cases name the
// operation and share the wording. With "add_family_member" it begins "directory ops proxy: method
// add_family_member has no DirectoryOp". The text is compared character for character, dash and
// punctuation included.
std::string unsupported(std::string_view operation) {
  // The view is copied into a string first because a string and a string_view do not join with +.
  return "directory ops proxy: method " + std::string(operation) +
         " has no DirectoryOp \u2014 the consumer needs it; add the op in persist "
         "(FenraPersist#329)";
}

// Runs each test below once per backend type in AllBackends, against a directory where this
// fixture registers one key, "k-a", and creates no group. The cases about the group "nobody"
// depend on that absence: storing a family or community under that id would change which refusal
// they meet.
template <typename Store>
class MembershipRefusals : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A return in the base SetUp ends only that function, so a skipped or failed backend has to be
    // noticed here, before anything is written to its directory. GoogleTest then leaves the test
    // body out.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    // This one key serves as the roster member in the family and community cases and as the group
    // itself in the self cohort cases.
    put(this->dir(), admissible("k-a"));
  }

  // The expected text: `direct` on a store, `proxied` through the capsule.
  static std::string text(std::string direct, std::string proxied) {
    // The choice depends on the Store type alone. For a case with direct "" and a proxied refusal,
    // a store gets the empty string, which the loop below takes as a sign to skip, while the
    // capsule gets the refusal.
    return over_capsule<Store>() ? proxied : direct;
  }
};
TYPED_TEST_SUITE(MembershipRefusals, AllBackends);

// Every row of the table runs against the same directory, and each call that is made must throw. A
// call that began to succeed would fail its own row and could also change what later rows find.
TYPED_TEST(MembershipRefusals, EachOperationEndsWithItsOwnRefusalOrTheProxys) {
  const federation::FederationDirectory& dir = this->dir();
  const records::RosterMember joining{"k-a", at("2026-02-01T00:00:00Z"), std::nullopt};
  const records::AdmitSpec admit{"k-a", "c2ln", std::nullopt, {}};
  // Only the effective time is set and the other fields keep their defaults. The same value serves
  // the removals and the swaps, because none of the expected refusals depends on its content.
  records::RevokeSpec revoke;
  revoke.effective_at = at("2026-02-01T00:00:00Z");
  // Carries a family body but no signature. The quorum supersede is expected to stop at the
  // unknown group, so the missing signature does not show in its text.
  records::SignedFamily nobody;
  nobody.family = family("nobody", {member("k-a")});
  nobody.family.consensus_protocol = "majority";
  // Passed to the quorum checks with an empty last argument. They are expected to refuse the
  // cohort or the unknown group, so this content has only to parse.
  const json::Value envelope = json::parse(
      R"({"family_key_id":"nobody","consensus_protocol":"majority","members":[{"key_id":"k-a"}]})");
  // Left unsigned on purpose: its authority and signature fields stay at their defaults, which is
  // why the refusal expected for it quotes empty ids. Both plain supersedes use it.
  records::SignedCommunity stranger;
  stranger.community.community_key_id = "nobody";
  stranger.community.community_name = "the nobody";
  stranger.community.consensus_protocol = "majority";
  stranger.community.founded_at = at("2026-01-31T12:00:00Z");

  // The two spaces before "is not registered" are correct: the empty key id is printed between
  // them. Tidying them would break the comparison.
  const std::string unsigned_row =
      "federation-tier attestation \"\" (attesting_key_id=\"\") rejected at the bulk ingest "
      "gate: attesting_key_id  is not registered \u2014 no pubkeys to verify the bound-hybrid "
      "signature against \u2014 a federation-tier row MUST carry a valid hybrid Ed25519 + "
      "ML-DSA-65 signature verified against the attester's registered key (VR 5.3.2.4.3.1; "
      "classical-only / non-PQC producers are confined to local-tier)";
  // Shared by the quorum view, the envelope and the quorum check of the self cohort, which end
  // alike on the stores and through the capsule.
  const std::string no_quorum =
      "invalid argument: the `self` cohort has no quorum / "
      "membership-change envelope";
  // Asking for one version gives the same words as asking for the history, naming
  // list_group_versions in both cases. Through the capsule that read is itself not carried, so the
  // proxy's refusal comes instead of this one.
  const std::string not_versioned =
      "invalid argument: list_group_versions: the `self` cohort is not versioned";
  // The lambdas capture the locals above by reference, so the table must stay inside this
  // function.
  const struct {
    const char* name;
    std::function<void()> call;
    // An empty text here means the case is not called on a store at all; the proxied text is
    // filled in for every case.
    std::string direct;
    std::string proxied;
  } cases[] = {
      {"active members of an unknown family", [&] { dir.active_members(Cohort::family, "nobody"); },
       "invalid argument: active_family_members names unknown family_key_id nobody",
       "invalid argument: active_family_members names unknown family_key_id nobody"},
      {"member keys of an unknown affiliation",
       [&] { dir.active_member_keys(Cohort::affiliations, "nobody"); },
       "invalid argument: active_community_members names unknown community_key_id nobody",
       "invalid argument: active_community_members names unknown community_key_id nobody"},
      {"add to an unknown family",
       [&] { dir.add_member(Cohort::family, "nobody", joining, admit); },
       "invalid argument: add_family_member names unknown family_key_id nobody",
       unsupported("add_family_member")},
      {"add to an unknown affiliation",
       [&] { dir.add_member(Cohort::affiliations, "nobody", joining, admit); },
       "invalid argument: add_community_member names unknown community_key_id nobody",
       unsupported("add_community_member")},
      // A removal is decided by its store's write, which the proxy does not carry.
      {"removal from a family", [&] { dir.revoke_member(Cohort::family, "nobody", "k-a", revoke); },
       "", unsupported("put_family_membership_revocation")},
      {"removal from a community",
       [&] { dir.revoke_member(Cohort::community, "nobody", "k-a", revoke); }, "",
       unsupported("put_community_membership_revocation")},
      {"removal of an occurrence", [&] { dir.revoke_member(Cohort::self, "k-a", "k-a", revoke); },
       "", "backend: put_identity_occurrence_revocation_local not implemented for this backend"},
      {"swap in a family",
       [&] { dir.swap_member(Cohort::family, "nobody", "k-a", joining, revoke, admit); }, "",
       unsupported("put_family_membership_revocation")},
      // An unsigned row is refused at its signature, before any group read.
      {"plain supersede of a community", [&] { dir.supersede_community(stranger, std::nullopt); },
       unsigned_row, unsigned_row},
      {"plain supersede of an affiliation",
       [&] { dir.supersede_affiliations(stranger, std::nullopt); }, unsigned_row, unsigned_row},
      {"add to the self cohort", [&] { dir.add_member(Cohort::self, "k-a", joining, admit); },
       "invalid argument: add_member: the `self` cohort admits members via "
       "put_identity_occurrence (an occurrence carries device_class / hardware_attestation / "
       "encryption_pubkeys a RosterMember cannot)",
       "invalid argument: add_member: the `self` cohort admits members via "
       "put_identity_occurrence (an occurrence carries device_class / hardware_attestation / "
       "encryption_pubkeys a RosterMember cannot)"},
      {"swap in the self cohort",
       [&] { dir.swap_member(Cohort::self, "k-a", "k-a", joining, revoke, admit); },
       "invalid argument: swap_member: the `self` cohort manages occurrences via "
       "put_identity_occurrence / put_identity_occurrence_revocation",
       "invalid argument: swap_member: the `self` cohort manages occurrences via "
       "put_identity_occurrence / put_identity_occurrence_revocation"},
      {"history of the self cohort", [&] { dir.group_history(Cohort::self, "k-a"); }, not_versioned,
       unsupported("list_group_versions")},
      {"one version of the self cohort", [&] { dir.group_at(Cohort::self, "k-a", 1); },
       not_versioned, unsupported("list_group_versions")},
      {"quorum view of the self cohort", [&] { dir.membership_change_base(Cohort::self, "k-a"); },
       no_quorum, no_quorum},
      {"envelope for the self cohort",
       [&] { dir.build_membership_change_envelope(Cohort::self, "k-a", {"k-a"}, false, {}); },
       no_quorum, no_quorum},
      {"quorum of the self cohort",
       [&] { dir.verify_membership_quorum(Cohort::self, "k-a", envelope, {}); }, no_quorum,
       no_quorum},
      {"quorum view of an unknown family",
       [&] { dir.membership_change_base(Cohort::family, "nobody"); },
       "invalid argument: unknown family group nobody", "invalid argument: unknown family group nobody"},
      {"envelope for an unknown community",
       [&] { dir.build_membership_change_envelope(Cohort::community, "nobody", {}, false, {}); },
       "invalid argument: unknown community group nobody", "invalid argument: unknown community group nobody"},
      {"envelope for an unknown affiliation",
       [&] { dir.build_membership_change_envelope(Cohort::affiliations, "nobody", {}, false, {}); },
       "invalid argument: unknown community group nobody", "invalid argument: unknown community group nobody"},
      {"quorum of an unknown family",
       [&] { dir.verify_membership_quorum(Cohort::family, "nobody", envelope, {}); },
       "invalid argument: unknown family group nobody", "invalid argument: unknown family group nobody"},
      {"quorum supersede of an unknown family",
       [&] { dir.supersede_family_with_quorum(nobody, envelope, {}); },
       "invalid argument: supersede: unknown family group nobody (nothing to supersede)",
       "invalid argument: supersede: unknown family group nobody (nothing to supersede)"},
      {"version row of the self cohort",
       [&] { dir.supersede_group_row(Cohort::self, json::parse("{}"), std::nullopt); }, "",
       unsupported("supersede_group_row")},
      {"version row of a family",
       [&] { dir.supersede_group_row(Cohort::family, json::parse("{}"), std::nullopt); }, "",
       unsupported("supersede_group_row")},
  };
  for (const auto& c : cases) {
    const std::string expected = this->text(c.direct, c.proxied);
    // Skipping comes before the call, so on a store these operations neither run nor write.
    if (expected.empty()) continue;  // the store's own text, tested with its store
    // An expectation that does not end the test, so one wrong text still lets the remaining rows
    // run; the name tells which row failed.
    EXPECT_EQ(std::string(refusal_of(c.call).what()), expected) << c.name;
  }
}

TYPED_TEST(MembershipRefusals, TheReadsTheCapsuleCarriesAnswerAsOnTheStores) {
  const federation::FederationDirectory& dir = this->dir();
  // A self group is any registered key; its groups are the identity an occurrence speaks for.
  EXPECT_EQ(dir.lookup_group(Cohort::self, "k-a"),
            (records::GroupRef{records::RosteredCohort::self, "k-a", std::nullopt, std::nullopt,
                               std::nullopt}));
  // An unregistered key gives an empty result, not a refusal.
  EXPECT_EQ(dir.lookup_group(Cohort::self, "k-none"), std::nullopt);
  // The key is a self group, yet no occurrence was stored for it, so it belongs to none.
  EXPECT_THAT(dir.groups_of(Cohort::self, "k-a"), ::testing::IsEmpty());
  // A family or community is looked up alike; the listing of a member's groups is not carried.
  EXPECT_EQ(dir.lookup_group(Cohort::family, "k-a"), std::nullopt);
  // Being registered as a key does not make "k-a" a community: the same id is found under one
  // cohort and absent under another.
  EXPECT_EQ(dir.lookup_group(Cohort::community, "k-a"), std::nullopt);
  if (over_capsule<TypeParam>()) {
    // The affiliations cohort is served by the community operations, so the refusal names the
    // community listing.
    EXPECT_EQ(std::string(refusal_of([&] { dir.groups_of(Cohort::affiliations, "k-a"); }).what()),
              unsupported("list_communities_for_member"));
  } else {
    EXPECT_THAT(dir.groups_of(Cohort::affiliations, "k-a"), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace fenra::store::test
