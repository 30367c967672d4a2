// Family and community rows offered to put_family, put_community and apply_replicated_community
// on every backend, signed by real Ed25519 + ML-DSA-65 keys: a founding row is stored with its
// own signatures and served byte for byte from the signed wire index; a re-offer of held bytes
// and a re-signing of held content write nothing; refusals leave no row; a held family changes
// only by an admitted amendment and a dissolved one by none; a held community is never
// overwritten, and the replicated door reports a conflict or a degraded infrastructure row as
// a refusal instead of an error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/founders/community_versions.hpp"
#include "fenra/records/group_version.hpp"
#include "fenra/records/outcomes.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

namespace json = base::json;
using federation::membership::test::HybridMember;
using records::Cohort;
using records::FederationError;

// Finds a row by the hex SHA-256 of its whole signed wire form. A hit therefore means that exactly
// these bytes, signatures included, were indexed; the same content signed differently has another
// hash and gives an empty result.
std::optional<std::string> indexed_bytes(const federation::FederationDirectory& dir,
                                         std::string_view kind, const std::string& bytes) {
  const std::string hash = base::hex_encode(
      crypto::sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  const auto held = dir.lookup_signed_record_by_content_hash(kind, hash);
  if (!held) return std::nullopt;
  return std::string(held->begin(), held->end());
}

// Registers keys but stores no group, so each test begins with a founding row. The builders return
// rows with correct hashes and signatures, and a refusal case then spoils one thing, either before
// signing, so that the signatures still match, or after it, so that they do not.
template <typename Store>
class GroupApply : public DirectoryOnBackends<Store> {
 protected:
  static void SetUpTestSuite() {
    keys_ = new std::vector<HybridMember>();
    // g-a, g-b and g-c are the family's founders and the first two also found the community. g-d
    // belongs to neither and serves as the outsider.
    for (const char* id : {"g-a", "g-b", "g-c", "g-d"}) {
      keys_->emplace_back(id, static_cast<std::uint8_t>(40 + keys_->size()));
    }
  }
  static void TearDownTestSuite() { delete keys_; }

  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    for (const HybridMember& m : *keys_) {
      // The second argument is the kind of key. Tests that need an agent or a node register those
      // themselves, since community admission treats them differently.
      records::KeyRecord key = admissible(m.key_id(), "user");
      key.pubkey_ed25519_base64 = m.ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
      put(this->dir(), key);
    }
    for (const char* id : {"fam-g", "com-g"}) put(this->dir(), admissible(id, "user"));
  }

  static const HybridMember& key(std::size_t i) { return (*keys_)[i]; }

  // `value` signed by key `authority`, co-signed by `cosigners` in that order.
  template <typename Signed>
  static void sign(Signed& row, const json::Value& value, std::size_t authority,
                   std::initializer_list<std::size_t> cosigners) {
    // The primary signer and the co-signers all sign the same value. Nothing here rejects an index
    // that is repeated or equal to the authority, which lets the refusal cases build such rows.
    const records::ThresholdSignature own = key(authority).cosign(value);
    row.authority_key_id = own.member_id;
    row.scrub_signature_classical = own.ed25519_signature_base64;
    row.scrub_signature_pqc = own.mldsa65_signature_base64;
    // Without this, signing a row a second time would add to the earlier co-signatures.
    row.cosignatures.clear();
    for (std::size_t i : cosigners) {
      const records::ThresholdSignature share = key(i).cosign(value);
      row.cosignatures.push_back(
          {share.member_id, share.ed25519_signature_base64, share.mldsa65_signature_base64});
    }
  }

  static records::Family founding_family() {
    records::Family f = family(
        "fam-g", {member("g-a", "founder"), member("g-b", "founder"), member("g-c", "founder")});
    f.consensus_protocol = "majority";
    return f;
  }
  static records::SignedFamily signed_family(records::Family f, std::size_t authority,
                                             std::initializer_list<std::size_t> cosigners) {
    // The hash is taken from the family as passed in, so a change made before this call gets a
    // matching hash and signatures. A change made to the returned row leaves both describing the
    // old content.
    f.persist_row_hash = codecs::family_row_hash(f);
    records::SignedFamily row;
    row.family = std::move(f);
    sign(row, records::signing_value(codecs::family_value(row.family)), authority, cosigners);
    return row;
  }

  // The held family changed by `change`, chained to it, carrying a proof over the store's
  // envelope for the new roster signed by `quorum`, and signed by g-a.
  records::SignedFamily amendment(const std::function<void(records::Family&)>& change,
                                  std::initializer_list<std::size_t> quorum) const {
    // The lookup is dereferenced unchecked, so a test must have stored fam-g first. The proof is
    // bound to the version found here, so each amendment has to be built after the previous one is
    // stored.
    const records::Family held = *this->dir().lookup_family("fam-g");
    records::Family next = held;
    next.prev_head_digest = held.persist_row_hash;
    change(next);
    // The roster is read after the change. The name and any dissolution instant are added below,
    // before the quorum signs, so that the signatures cover them too.
    std::vector<std::string> ids;
    for (const records::FamilyMember& m : next.members) ids.push_back(m.key_id);
    json::Value envelope = this->dir().build_membership_change_envelope(
        Cohort::family, "fam-g", ids, false, std::string_view(next.consensus_protocol));
    envelope.as_object().set("family_name", next.family_name);
    if (next.dissolved_at) {
      envelope.as_object().set("dissolved_at", base::format_rfc3339(*next.dissolved_at));
    }
    // The row takes a new hash and g-a's own signature, with no co-signers: consent to an
    // amendment travels in the proof. The proof is attached afterwards and is not part of the
    // signed family value, so dropping or altering it leaves the row signature intact.
    records::SignedFamily row = signed_family(next, 0, {});
    records::GroupSupersedeProof proof;
    proof.change_envelope = envelope;
    proof.prior_persist_row_hash = held.persist_row_hash;
    for (std::size_t i : quorum) proof.quorum_signatures.push_back(key(i).cosign(envelope));
    row.supersede_proof = proof;
    return row;
  }
  std::vector<std::uint32_t> family_versions() const {
    std::vector<std::uint32_t> out;
    for (const records::GroupVersion& v : this->dir().list_group_versions(Cohort::family, "fam-g"))
      out.push_back(v.version);
    return out;
  }

  // Two founders under plain majority, with no policy blob, so the stricter infrastructure rules
  // do not apply until a case adds one.
  static records::Community founding_community() {
    records::Community c;
    c.community_key_id = "com-g";
    c.community_name = "the com-g";
    c.members = {{"g-a", at("2026-02-01T00:00:00Z"), std::string("founder")},
                 {"g-b", at("2026-02-01T00:00:00Z"), std::string("founder")}};
    c.founded_at = at("2026-01-31T12:00:00Z");
    c.consensus_protocol = "majority";
    return c;
  }
  static records::SignedCommunity signed_community(records::Community c, std::size_t authority,
                                                   std::initializer_list<std::size_t> cosigners) {
    // As with families, the hash comes from the finished content, but the value signed is built by
    // the community's own function, not by the one used for families.
    c.persist_row_hash = codecs::community_row_hash(c);
    records::SignedCommunity row;
    row.community = std::move(c);
    sign(row, federation::founders::community_signing_value(row.community), authority, cosigners);
    return row;
  }

  static std::vector<HybridMember>* keys_;
};
template <typename Store>
std::vector<HybridMember>* GroupApply<Store>::keys_ = nullptr;

TYPED_TEST_SUITE(GroupApply, AllBackends);

TYPED_TEST(GroupApply, FoundingFamilyIsStoredWithItsSignaturesAndServedFromTheIndex) {
  // All three founders sign, g-a as the primary signer and the others as co-signers.
  const records::SignedFamily row = this->signed_family(this->founding_family(), 0, {1, 2});
  const std::string bytes = codecs::write_signed_family(row);
  this->dir().put_family(row);
  const std::optional<records::Family> held = this->dir().lookup_family("fam-g");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->persist_row_hash, row.family.persist_row_hash);
  // The lookup finds the row by the hash of these bytes and the comparison then checks what it
  // returns, so both the index key and the stored form are covered.
  EXPECT_EQ(indexed_bytes(this->dir(), "Family", bytes), bytes);
  // The signed feed serves it as signed; past its position, nothing.
  const auto served = this->dir().list_signed_families_since(std::nullopt, 10);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(codecs::write_signed_family(served[0].family), bytes);
  // The feed resumes strictly after the given pair of admission instant and id. If the boundary
  // were inclusive, a reader continuing from its last row would receive it again.
  EXPECT_TRUE(this->dir()
                  .list_signed_families_since(records::FeedPosition{served[0].admitted_at, "fam-g"}, 10)
                  .empty());

  // The same bytes again, and the same content signed with its co-signers in another order:
  // nothing is written, the held signatures stay.
  this->dir().put_family(row);
  // Swapping the co-signers leaves the content and its row hash alone but changes the wire bytes.
  // Those bytes must be absent from the index afterwards, which shows that the first signatures
  // were not replaced.
  const records::SignedFamily resigned = this->signed_family(this->founding_family(), 0, {2, 1});
  this->dir().put_family(resigned);
  EXPECT_EQ(indexed_bytes(this->dir(), "Family", bytes), bytes);
  EXPECT_EQ(indexed_bytes(this->dir(), "Family", codecs::write_signed_family(resigned)),
            std::nullopt);
}

// A founding member signs through the party it acts for: a device listed as a member is
// covered by its owner's signature.
TYPED_TEST(GroupApply, FoundingMemberIsCoveredByThePartyItActsFor) {
  records::IdentityOccurrence device;
  // Records g-c as a device of g-d. This has to be in the directory before the family is offered,
  // because the signature check resolves a member to the party it acts for.
  device.identity_key_id = "g-d";
  device.occurrence_key_id = "g-c";
  device.device_class = "phone";
  device.asserted_at = at("2026-01-05T00:00:00Z");
  this->dir().put_identity_occurrence_local(device);
  ASSERT_EQ(this->dir().principal_of("g-c"), "g-d");

  // Signers 0, 1 and 3 are g-a, g-b and g-d; g-c itself does not sign. Without the occurrence
  // above, g-c would count as an unsigned founding member.
  this->dir().put_family(this->signed_family(this->founding_family(), 0, {1, 3}));
  EXPECT_TRUE(this->dir().lookup_family("fam-g"));
}

TYPED_TEST(GroupApply, FoundingFamilyRefusalsStoreNothing) {
  struct Case {
    const char* name;
    std::function<records::SignedFamily()> make;
    const char* token;
    const char* text;
  };
  using T = GroupApply<TypeParam>;
  // In the first case g-a and g-b sign and g-c does not. Two of three would satisfy the majority
  // protocol for a later amendment, but a founding row needs every listed member covered.
  const std::vector<Case> cases = {
      {"a member who did not sign", [] { return T::signed_family(T::founding_family(), 0, {1}); },
       "federation_membership_acceptance_refused", "membership_founding_member_unsigned"},
      {"a dissolved founding row",
       [] {
         records::Family f = T::founding_family();
         f.dissolved_at = at("2026-03-01T00:00:00Z");
         return T::signed_family(f, 0, {1, 2});
       },
       "federation_invalid_argument", "a founding record cannot be dissolved"},
      {"a signature over other content",
       [] {
         records::SignedFamily row = T::signed_family(T::founding_family(), 0, {1, 2});
         // The edit comes after signing, so the signatures describe the old name. The error names
         // g-a, the primary signer.
         row.family.family_name = "renamed after signing";
         return row;
       },
       "federation_federation_tier_unverified", "g-a"},
      {"the primary signer counted twice",
       [] {
         // All three founders are covered here, so the only fault is that g-a appears both as
         // primary signer and as co-signer.
         return T::signed_family(T::founding_family(), 0, {1, 2, 0});
       },
       "federation_invalid_argument", "is the primary signer"},
      {"a protocol of no canonical shape",
       [] {
         records::Family f = T::founding_family();
         // Changed before signing, so the hash and signatures match and the protocol text is the
         // one thing wrong.
         f.consensus_protocol = "most of us";
         return T::signed_family(f, 0, {1, 2});
       },
       "federation_consensus_protocol_malformed", "most of us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::SignedFamily row = c.make();
    const FederationError error = refusal_of([&] { this->dir().put_family(row); });
    EXPECT_EQ(error.kind_token(), c.token) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    // Checked after each case, because a stored row would turn the following founding offers into
    // offers against a held family.
    EXPECT_FALSE(this->dir().lookup_family("fam-g"));
  }
}

TYPED_TEST(GroupApply, CommunityIsInsertedOnceAndNeverOverwritten) {
  const records::SignedCommunity row = this->signed_community(this->founding_community(), 0, {1});
  const std::string bytes = codecs::write_signed_community(row);
  this->dir().put_community(row);
  ASSERT_TRUE(this->dir().lookup_community("com-g"));
  EXPECT_EQ(indexed_bytes(this->dir(), "Community", bytes), bytes);
  const auto served = this->dir().list_signed_communities_since(std::nullopt, 10);
  ASSERT_EQ(served.size(), 1u);
  // Compares the whole signed row, so the served signatures and their order are covered as well as
  // the content.
  EXPECT_EQ(served[0].community, row);

  // Held bytes are settled; the same content re-signed is unchanged and keeps the stored row.
  EXPECT_EQ(this->dir().apply_replicated_community(row),
            records::ReplicatedCommunityOutcome(records::Unchanged{}));
  // The primary signer and the co-signer trade places. Both signatures are valid, but the stored
  // row keeps the order it was first given.
  const records::SignedCommunity resigned =
      this->signed_community(this->founding_community(), 1, {0});
  EXPECT_EQ(this->dir().apply_replicated_community(resigned),
            records::ReplicatedCommunityOutcome(records::Unchanged{}));
  EXPECT_EQ(indexed_bytes(this->dir(), "Community", bytes), bytes);

  // Another roster under the held id without a proof: an error at the local door, a refusal
  // at the replicated one; the held row stays.
  records::Community grown = this->founding_community();
  // All three listed members sign this larger roster, so no signature is missing and the refusals
  // below come from the differing content alone.
  grown.members.push_back({"g-c", at("2026-02-01T00:00:00Z"), std::string("member")});
  const records::SignedCommunity differing = this->signed_community(grown, 0, {1, 2});
  const FederationError error = refusal_of([&] { this->dir().put_community(differing); });
  EXPECT_EQ(error.kind_token(), "federation_conflict");
  EXPECT_THAT(error.what(), ::testing::HasSubstr("already exists with DIFFERENT content"));
  // The same row that made put_community throw yields a returned value here, so a caller applying
  // rows from a peer has to inspect the outcome and cannot rely on an exception.
  EXPECT_EQ(this->dir().apply_replicated_community(differing),
            records::ReplicatedCommunityOutcome(records::Refused<records::CommunityApplyRefusal>{
                records::CommunityApplyRefusal::conflicting_record}));
  EXPECT_EQ(this->dir().lookup_community("com-g")->members.size(), 2u);
}

TYPED_TEST(GroupApply, CommunityRefusalsStoreNothing) {
  using T = GroupApply<TypeParam>;
  // One key that needs a steward to join and one that counts as node-bearing. They are registered
  // up front so that no case fails merely because its key is unknown.
  put(this->dir(), admissible("g-agent", "agent"));
  put(this->dir(), admissible("g-node", "node"));
  struct Case {
    const char* name;
    bool replicated;
    std::function<records::SignedCommunity()> make;
    const char* token;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"a signature over other content", false,
       [] {
         records::SignedCommunity row = T::signed_community(T::founding_community(), 0, {1});
         row.community.community_name = "renamed after signing";
         return row;
       },
       "federation_federation_tier_unverified", "g-a"},
      {"a repeated co-signer", true,
       [] {
         return T::signed_community(T::founding_community(), 0, {1, 1});
       },
       "federation_invalid_argument", "duplicate co-signer g-b"},
      {"a protocol of no canonical shape", false,
       [] {
         records::Community c = T::founding_community();
         // M = 3 exceeds N = 2, so the text is malformed as a protocol. That is a different
         // refusal from the infrastructure cases below, whose protocols parse but break a rule of
         // that subkind.
         c.consensus_protocol = "quorum:3/2";
         return T::signed_community(c, 0, {1});
       },
       "federation_consensus_protocol_malformed", "quorum:3/2"},
      {"an infrastructure community without a founder", false,
       [] {
         records::Community c = T::founding_community();
         // With no founder left, N = 2 would not match the founder count either, yet the row is
         // refused as no_founder: the absence of founders is reported first.
         for (auto& m : c.members) m.role = "member";
         c.consensus_protocol = "quorum:2/2";
         c.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
         return T::signed_community(c, 0, {1});
       },
       "federation_community_consensus_protocol_violation", "no_founder"},
      {"an agent that is not steward-bound", false,
       [] {
         records::Community c = T::founding_community();
         // g-agent does not sign either, but the refusal names the missing steward and not the
         // missing signature, so stewardship is judged first.
         c.members.push_back({"g-agent", at("2026-02-01T00:00:00Z"), std::string("member")});
         return T::signed_community(c, 0, {1});
       },
       "federation_unstewarded_community_member", "g-agent"},
      {"a founding member who did not sign, from a peer", true,
       [] { return T::signed_community(T::founding_community(), 0, {}); },
       "federation_membership_acceptance_refused", "membership_founding_member_unsigned"},
      {"an infrastructure quorum whose N is not the founder count", false,
       [] {
         records::Community c = T::founding_community();
         // The community has two founders and the protocol says N = 3. The blob set next makes
         // this matter, because only an infrastructure community ties N to its founder count.
         c.consensus_protocol = "quorum:2/3";
         c.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
         return T::signed_community(c, 0, {1});
       },
       "federation_community_consensus_protocol_violation",
       "hard_case:community_consensus_protocol_violation:com-g (quorum_n_not_founder_count): "
       "consensus_protocol quorum:2/3 declares N = 3 over 2 founder(s): the evaluator reads M "
       "absolutely, so N must be the founder count"},
      {"an infrastructure quorum one founder decides", false,
       [] {
         records::Community c = T::founding_community();
         // N = 2 matches the two founders, so the fault lies in M = 1, which would let a single
         // founder decide.
         c.consensus_protocol = "quorum:1/2";
         c.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
         return T::signed_community(c, 0, {1});
       },
       "federation_community_consensus_protocol_violation",
       "hard_case:community_consensus_protocol_violation:com-g (protocol_not_quorum_m_of_n): "
       "consensus_protocol quorum:1/2 is not a conformant quorum:M/N"},
      {"a node-bearing founder of an infrastructure community", false,
       [] {
         records::Community c = T::founding_community();
         c.members.push_back({"g-node", at("2026-02-01T00:00:00Z"), std::string("founder")});
         // With g-node listed there are three founders, so N = 3 agrees with the list and M = 2 is
         // more than one. What remains wrong is the role given to a node key.
         c.consensus_protocol = "quorum:2/3";
         c.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
         return T::signed_community(c, 0, {1});
       },
       "federation_community_consensus_protocol_violation",
       "hard_case:community_consensus_protocol_violation:com-g (node_bearing_founder): g-node is "
       "node-bearing and is listed as founder (VR 3.2: a node key joins an infrastructure "
       "community as role: member and is never counted in its consensus_protocol)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const records::SignedCommunity row = c.make();
    const FederationError error = refusal_of([&] {
      // The two cases with this flag set expect the replicated door to throw, so its outcome is
      // discarded. A fault in signatures or membership is an error there too; a returned refusal
      // would not satisfy the case.
      if (c.replicated) {
        (void)this->dir().apply_replicated_community(row);
      } else {
        this->dir().put_community(row);
      }
    });
    EXPECT_EQ(error.kind_token(), c.token) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    EXPECT_FALSE(this->dir().lookup_community("com-g"));
  }
}

TYPED_TEST(GroupApply, ConformantInfrastructureRowIsNotReplacedByADegradedOne) {
  records::Community conformant = this->founding_community();
  // Two founders and quorum:2/2 satisfy the infrastructure rules: N equals the founder count and
  // one founder cannot decide alone.
  conformant.consensus_protocol = "quorum:2/2";
  conformant.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
  this->dir().put_community(this->signed_community(conformant, 0, {1}));

  // Only the roles change, and both members sign again. The row also differs from the held one,
  // but the outcome names the loss of conformance rather than a plain conflict.
  records::Community degraded = conformant;
  for (auto& m : degraded.members) m.role = "member";
  EXPECT_EQ(this->dir().apply_replicated_community(this->signed_community(degraded, 0, {1})),
            records::ReplicatedCommunityOutcome(records::Refused<records::CommunityApplyRefusal>{
                records::CommunityApplyRefusal::degrades_conformance}));
  EXPECT_EQ(this->dir().lookup_community("com-g")->members[0].role, "founder");
}

// The family amendment path, through the membership quorum.
template <typename Store>
using GroupAmendment = GroupApply<Store>;
// The alias reuses the fixture class, and with it the static key list. Suites run one after
// another, so the set-up here assigns a new list after the earlier suite has deleted its own.
TYPED_TEST_SUITE(GroupAmendment, AllBackends);

TYPED_TEST(GroupAmendment, HeldFamilyTakesOnlyAdmittedAmendmentsAndNoneOnceDissolved) {
  this->dir().put_family(this->signed_family(this->founding_family(), 0, {1, 2}));
  const auto renamed = [](records::Family& f) { f.family_name = "renamed by its quorum"; };

  struct Case {
    const char* name;
    std::function<records::SignedFamily()> make;
    const char* token;
    const char* text;
  };
  // Each case starts from version 1 and is offered through put_family, so the door that admits
  // founding rows also has to send a row for a held family through the amendment rules.
  const std::vector<Case> refused = {
      {"a stale proof",
       [&] {
         records::SignedFamily row = this->amendment(renamed, {0, 1});
         row.supersede_proof->prior_persist_row_hash = std::string(64, 'b');
         return row;
       },
       "federation_conflict", "stale supersede_proof"},
      {"an added member under a full quorum",
       [&] {
         return this->amendment(
             [](records::Family& f) { f.members.push_back(member("g-d", "founder")); },
             {0, 1, 2, 3});
       },
       "federation_membership_acceptance_refused", "membership_supersede_cannot_add"},
      {"no proof",
       [&] {
         records::SignedFamily row = this->amendment(renamed, {0, 1});
         // g-a's signature over the row remains valid, but a signed row without a proof is not
         // enough to replace held content.
         row.supersede_proof.reset();
         return row;
       },
       "federation_conflict", "family fam-g already exists with DIFFERENT content"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const records::SignedFamily row = c.make();
    const FederationError error = refusal_of([&] { this->dir().put_family(row); });
    EXPECT_EQ(error.kind_token(), c.token) << error.what();
    EXPECT_THAT(error.what(), ::testing::HasSubstr(c.text));
    EXPECT_THAT(this->family_versions(), ::testing::ElementsAre(1u));
  }

  // Two of the three founders suffice and the row itself bears only g-a's signature, unlike the
  // founding row, which needed all three.
  this->dir().put_family(this->amendment(renamed, {0, 1}));
  EXPECT_EQ(this->dir().lookup_family("fam-g")->family_name, "renamed by its quorum");
  // Built only after the rename is stored, so its proof names version 2. It becomes version 3 and
  // closes the chain.
  this->dir().put_family(this->amendment(
      [](records::Family& f) { f.dissolved_at = at("2026-03-01T12:00:00Z"); }, {0, 1}));
  EXPECT_THAT(this->family_versions(), ::testing::ElementsAre(1u, 2u, 3u));

  const records::SignedFamily after = this->amendment(
      [](records::Family& f) {
        // Clearing the instant also keeps it out of the envelope, so the quorum signs a family
        // that is no longer dissolved. All three founders sign, and the held dissolution still
        // prevails.
        f.dissolved_at.reset();
        f.family_name = "revived";
      },
      {0, 1, 2});
  const FederationError error = refusal_of([&] { this->dir().put_family(after); });
  EXPECT_EQ(error.kind_token(), "federation_group_dissolved") << error.what();
  EXPECT_THAT(this->family_versions(), ::testing::ElementsAre(1u, 2u, 3u));
}

}  // namespace
}  // namespace fenra::store::test
