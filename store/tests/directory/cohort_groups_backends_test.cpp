// The cohort-neutral group reads and plain supersedes on every backend (memory, SQLite and
// PostgreSQL): the groups a member sits in, a community or affiliations group replaced by new
// content (signed by its founder's real hybrid key) as the next version of one chain, the chain
// read back under either word, and a plain supersede that would raise a community to trust-root
// grade refused with nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/identity_occurrence.hpp"
#include "fenra/records/group_ref.hpp"
#include "fenra/records/group_version.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::membership::test::HybridMember;
using records::Cohort;
using records::FederationError;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seeds one family, "fam", with k-a as founder and k-b as member, and one community, "com", with
// k-a alone. The difference in membership lets the tests tell the two group tables apart.
template <typename Store>
class CohortGroups : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    // A skip or fatal failure in the base SetUp ends only that function, so this one must return
    // by itself before it writes to the store.
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const char* id : {"k-a", "k-b"}) {
      records::KeyRecord record = admissible(id);
      // k-a is registered with the public halves of founder_, so that signatures made by founder_
      // can be checked against the directory. k-b keeps the keys admissible gave it.
      if (record.key_id == founder_.key_id()) {
        record.pubkey_ed25519_base64 = founder_.ed25519_public_base64();
        record.pubkey_ml_dsa_65_base64 = founder_.mldsa65_public_base64();
      }
      put(this->dir(), record);
    }
    records::Family f = family("fam", {member("k-a", "founder"), member("k-b")});
    f.consensus_protocol = "founder_only";
    this->dir().put_family_local(f);
    seed(this->store_, community_row("the com"));
  }

  // Every row has the key "com" and the same sole founder; only the name varies, which is how the
  // tests tell one version's content from another's.
  static records::Community community_row(std::string name) {
    records::Community c;
    c.community_key_id = "com";
    c.community_name = std::move(name);
    c.consensus_protocol = "founder_only";
    c.members = {{"k-a", at("2026-02-01T00:00:00Z"), "founder"}};
    c.founded_at = at("2026-01-01T00:00:00Z");
    c.persist_row_hash = "h";
    return c;
  }

  // The next content of "com", chained to the live head and signed by its founder.
  records::SignedCommunity next(std::string name) const {
    // The digest is read from the live head at the time of the call, so a result fits the chain
    // only until the next supersede. Call this again for each further version. "com" must exist,
    // as the lookup is dereferenced unchecked.
    records::Community c = community_row(std::move(name));
    c.prev_head_digest = this->dir().lookup_community("com")->persist_row_hash;
    return signed_by_founder(std::move(c));
  }
  // The signature covers the community's content, so a change made after signing needs a new call.
  // The value to sign is computed from v.community, because c has already been moved from.
  records::SignedCommunity signed_by_founder(records::Community c) const {
    records::SignedCommunity v;
    v.community = std::move(c);
    const records::ThresholdSignature s =
        founder_.cosign(federation::founders::community_signing_value(v.community));
    v.authority_key_id = founder_.key_id();
    v.scrub_signature_classical = s.ed25519_signature_base64;
    v.scrub_signature_pqc = s.mldsa65_signature_base64;
    return v;
  }

  // The id must equal one of the keys registered in SetUp; otherwise no record receives these
  // public keys.
  HybridMember founder_{"k-a", 90};

  // Reduces the history of "com" to pairs of cohort word and version, in the order the directory
  // returns them.
  std::vector<std::pair<std::string, std::uint32_t>> chain(Cohort cohort) const {
    std::vector<std::pair<std::string, std::uint32_t>> out;
    for (const records::GroupVersion& v : this->dir().group_history(cohort, "com")) {
      out.emplace_back(std::string(records::cohort_word(v.cohort)), v.version);
    }
    return out;
  }
};
TYPED_TEST_SUITE(CohortGroups, AllBackends);

TYPED_TEST(CohortGroups, GroupsOfAnswersTheGroupsAMemberSitsIn) {
  const auto families = this->dir().groups_of(Cohort::family, "k-b");
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0], (records::GroupRef{records::RosteredCohort::family, "fam", "the fam",
                                            "founder_only", at("2026-01-31T12:00:00Z")}));
  // Both words read the same community row, and the answer carries the community cohort even when
  // affiliations was asked.
  for (Cohort cohort : {Cohort::community, Cohort::affiliations}) {
    const auto communities = this->dir().groups_of(cohort, "k-a");
    ASSERT_EQ(communities.size(), 1u);
    EXPECT_EQ(communities[0].cohort, records::RosteredCohort::community);
    EXPECT_EQ(communities[0].group_key_id, "com");
  }
  // k-b sits in "fam" but not in "com", so an answer that ignored the cohort would show up here.
  EXPECT_THAT(this->dir().groups_of(Cohort::community, "k-b"), IsEmpty());
  EXPECT_THAT(this->dir().groups_of(Cohort::family, "nobody"), IsEmpty());
  // k-a is a registered key, yet without an occurrence row it has no self group; the last test
  // adds such a row.
  EXPECT_THAT(this->dir().groups_of(Cohort::self, "k-a"), IsEmpty());
}

TYPED_TEST(CohortGroups, AnAffiliationsGroupExtendsItsCommunitysOneChain) {
  const json::Value why = json::parse(R"({"because":"renamed"})");
  // The seeded row is version 1, so the first supersede returns 2 and the next one 3, although
  // they go through different words.
  EXPECT_EQ(this->dir().supersede_affiliations(this->next("aff"), why), 2u);
  // The next content must be built after the first supersede, so that it chains to version 2 and
  // not to the seeded row.
  EXPECT_EQ(this->dir().supersede_community(this->next("com"), std::nullopt), 3u);
  EXPECT_EQ(this->dir().lookup_community("com")->community_name, "com");
  EXPECT_THAT(this->chain(Cohort::community),
              ElementsAre(std::pair<std::string, std::uint32_t>{"community", 1},
                          std::pair<std::string, std::uint32_t>{"community", 2},
                          std::pair<std::string, std::uint32_t>{"community", 3}));
  // The word in each entry follows the cohort asked for, not the call that wrote the version:
  // version 2 came in as affiliations and reads as community above.
  EXPECT_THAT(this->chain(Cohort::affiliations),
              ElementsAre(std::pair<std::string, std::uint32_t>{"affiliations", 1},
                          std::pair<std::string, std::uint32_t>{"affiliations", 2},
                          std::pair<std::string, std::uint32_t>{"affiliations", 3}));

  const auto first = this->dir().group_at(Cohort::affiliations, "com", 1);
  ASSERT_TRUE(first.has_value());
  // The reason given when version 2 was written is kept on version 1, the version it replaced.
  EXPECT_EQ(first->authorization, why);
  EXPECT_FALSE(first->is_current);
  const auto live = this->dir().group_at(Cohort::community, "com", 3);
  ASSERT_TRUE(live.has_value());
  EXPECT_TRUE(live->is_current);
  EXPECT_FALSE(live->superseded_at.has_value());
  // A version past the end of the chain gives no value, and an unknown group gives an empty
  // history; neither is an error.
  EXPECT_FALSE(this->dir().group_at(Cohort::community, "com", 4).has_value());
  EXPECT_THAT(this->dir().group_history(Cohort::community, "none"), IsEmpty());
}

TYPED_TEST(CohortGroups, RefusedPlainSupersedesWriteNothing) {
  // Signs again after the edit, since the signature made by next covers the unedited content. The
  // refusals below then come from the edit and not from a stale signature.
  const auto edited = [this](std::string name, auto edit) {
    records::SignedCommunity v = this->next(std::move(name));
    edit(v.community);
    return this->signed_by_founder(std::move(v.community));
  };
  const records::SignedCommunity promoted = edited("root", [](records::Community& c) {
    c.policy_blob = json::parse(R"({"cohort_subkind_payload":{"infrastructure_constraint":{}}})");
  });
  // The sole member loses the founder role, which leaves an infrastructure community with no
  // founder even though k-a still signs it.
  const records::SignedCommunity founderless = edited("infra", [](records::Community& c) {
    c.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
    c.members[0].role = "member";
  });
  const records::SignedCommunity malformed =
      edited("bad", [](records::Community& c) { c.consensus_protocol = "most of us"; });
  const records::SignedCommunity unknown =
      edited("x", [](records::Community& c) { c.community_key_id = "nope"; });

  const struct {
    const char* name;
    Cohort cohort;
    const records::SignedCommunity& next;
    std::string kind;
  } cases[] = {
      {"promotion to trust-root grade", Cohort::community, promoted,
       "federation_community_consensus_protocol_violation"},
      {"infrastructure without a founder", Cohort::community, founderless,
       "federation_community_consensus_protocol_violation"},
      // The affiliations word names the same community row and takes the same rules.
      {"promotion to trust-root grade as affiliations", Cohort::affiliations, promoted,
       "federation_community_consensus_protocol_violation"},
      {"infrastructure without a founder as affiliations", Cohort::affiliations, founderless,
       "federation_community_consensus_protocol_violation"},
      {"malformed protocol", Cohort::affiliations, malformed,
       "federation_consensus_protocol_malformed"},
      // No group to stand in: its member would be added.
      {"unknown group", Cohort::community, unknown, "federation_membership_acceptance_refused"},
  };
  // All the contents were chained to the seeded head before the loop. That holds for every case
  // because no refused call moves the head.
  for (const auto& c : cases) {
    const records::FederationError error = refusal_of([&] {
      if (c.cohort == Cohort::community) {
        this->dir().supersede_community(c.next, std::nullopt);
      } else {
        this->dir().supersede_affiliations(c.next, std::nullopt);
      }
    });
    EXPECT_EQ(error.kind_token(), c.kind) << c.name << ": " << error.what();
  }
  // Checks both places a partial write could show: the live row and the version chain.
  EXPECT_EQ(this->dir().lookup_community("com")->community_name, "the com");
  EXPECT_THAT(this->chain(Cohort::community),
              ElementsAre(std::pair<std::string, std::uint32_t>{"community", 1}));
}

TYPED_TEST(CohortGroups, LookupGroupAsksTheTableOfItsCohort) {
  const auto& dir = this->dir();
  // Under self only the key record is asked, and only the key comes back.
  EXPECT_EQ(dir.lookup_group(Cohort::self, "k-a"),
            (records::GroupRef{records::RosteredCohort::self, "k-a", std::nullopt, std::nullopt,
                               std::nullopt}));
  EXPECT_EQ(dir.lookup_group(Cohort::self, "nobody"), std::nullopt);
  EXPECT_EQ(dir.lookup_group(Cohort::family, "fam"),
            (records::GroupRef{records::RosteredCohort::family, "fam", "the fam", "founder_only",
                               at("2026-01-31T12:00:00Z")}));
  for (Cohort cohort : {Cohort::community, Cohort::affiliations}) {
    const auto found = dir.lookup_group(cohort, "com");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->cohort, records::RosteredCohort::community);
    EXPECT_EQ(found->name, "the com");
  }
  // Both keys exist, but as groups of the other cohort, so a lookup by key alone would wrongly
  // find them.
  EXPECT_EQ(dir.lookup_group(Cohort::family, "com"), std::nullopt);
  EXPECT_EQ(dir.lookup_group(Cohort::community, "fam"), std::nullopt);
}

// Records k-b as a phone of k-a. Asking for the groups of k-b must then name the identity k-a, not
// the device key that was asked.
TYPED_TEST(CohortGroups, AnOccurrenceKeySitsInTheSelfGroupOfItsIdentity) {
  records::IdentityOccurrence phone;
  phone.identity_key_id = "k-a";
  phone.occurrence_key_id = "k-b";
  phone.device_class = "phone";
  phone.asserted_at = at("2025-01-01T10:00:00Z");
  this->dir().put_identity_occurrence_local(phone);
  EXPECT_THAT(this->dir().groups_of(Cohort::self, "k-b"),
              ElementsAre(records::GroupRef{records::RosteredCohort::self, "k-a", std::nullopt,
                                            std::nullopt, std::nullopt}));
  // The self cohort has no version chain, so its history is refused, unlike that of an unknown
  // community, which is empty.
  const FederationError error =
      refusal_of([&] { this->dir().group_history(records::RosteredCohort::self, "k-a"); });
  // The expected kind and text go through helpers chosen by the store type, so one test body
  // serves all the backends. The text names list_group_versions although the call is
  // group_history.
  EXPECT_EQ(error.kind_token(), refusal_kind<TypeParam>("federation_invalid_argument"));
  EXPECT_EQ(std::string(error.what()),
            refusal_text<TypeParam>(
                "invalid argument: list_group_versions: the `self` cohort is not versioned"));
}

}  // namespace
}  // namespace fenra::store::test
