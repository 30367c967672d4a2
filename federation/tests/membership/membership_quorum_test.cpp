// The quorum-gated membership operations of the directory interface over a map directory with
// real hybrid members: the group view and envelope, the verification under the stored group's
// protocol, and the family supersedes with their self-leave and dissolution rules. The store's
// write is recorded, never performed, so a refusal is seen to write nothing.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "federation/tests/roster/roster_test_support.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/family.hpp"
#include "fenra/codecs/signed_family.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"
#include "fenra/federation/membership/quorum_signatures.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/signed_family.hpp"
#include "fenra/records/signing_value.hpp"

namespace fenra::federation::membership {
namespace {

namespace json = base::json;
using records::Cohort;
using records::FederationError;
using records::ThresholdSignature;
using test::HybridMember;

// The write a supersede reached: the row as the store was given it and the authorization.
struct Write {
  // Each field is held by value, so a test can inspect the row and its authorization after the
  // supersede has returned and its arguments are gone.
  records::Cohort cohort;
  json::Value row;
  std::optional<json::Value> authorization;
};

// Stands in for the store at two points: the group-row write, which it records instead of
// performing, and the community roster read, which it can make fail. What it does not override
// runs as in MapDirectory, so the checks before a write see the maps a test fills in.
class QuorumDirectory : public roster::test::MapDirectory {
 public:
  // Mutable because the write override is const. An empty list after a supersede call means the
  // call was refused before it reached the store.
  mutable std::vector<Write> writes;
  std::uint32_t supersede_group_row(const records::Cohort& cohort, const json::Value& row,
                                    const std::optional<json::Value>& authorization) const override {
    writes.push_back({cohort, row, authorization});
    // A fixed answer that tests can recognise: the accepted quorum supersede is expected to return
    // exactly this 2 to its caller.
    return 2;
  }
  // A refusal of the community roster read, when set.
  std::optional<FederationError> community_members_refusal;
  std::vector<records::CommunityMember> active_community_members(
      std::string_view community_key_id) const override {
    // Throws a copy and leaves the optional set, so each later roster read is refused too, until a
    // test resets it.
    if (community_members_refusal) throw *community_members_refusal;
    // The qualified name calls the base version; an unqualified call would come back to this
    // override and recurse without end.
    return MapDirectory::active_community_members(community_key_id);
  }
};

const base::Instant kJoined = base::parse_rfc3339("2026-01-02T00:00:00Z");

// The hybrid members are shared by the whole suite, while the directory belongs to one test. Tests
// may therefore erase keys or alter groups freely, but must leave members_ as it is.
class MembershipQuorum : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    members_ = new std::vector<HybridMember>();
    for (const char* id : {"k-a", "k-b", "k-c", "k-d"}) {
      // size() is read before the element is added, so k-a to k-d are built with 1 to 4 and each
      // member gets a different number. The order also fixes the indexes that key() and cosign()
      // take.
      members_->emplace_back(id, static_cast<std::uint8_t>(members_->size() + 1));
    }
  }
  static void TearDownTestSuite() { delete members_; }

  void SetUp() override {
    // All four members get a key record, k-d included although no group holds it. A proposed
    // roster can then name k-d without failing for want of a key.
    for (const HybridMember& m : *members_) {
      records::KeyRecord key;
      key.key_id = m.key_id();
      key.pubkey_ed25519_base64 = m.ed25519_public_base64();
      key.pubkey_ml_dsa_65_base64 = m.mldsa65_public_base64();
      key.identity_type = "agent";
      dir_.keys[m.key_id()] = key;
    }
    // Three members under "majority" need two signers, since one of three is not more than half.
    // Most family tests below count against this roster.
    dir_.families["fam"] = family({"k-a", "k-b", "k-c"}, "majority");
    records::Community community;
    community.community_key_id = "com";
    community.community_name = "Riverside";
    // Only k-a is a founder here; k-b has no role at all. The infrastructure test depends on that
    // difference.
    community.members = {{"k-a", kJoined, "founder"}, {"k-b", kJoined, std::nullopt}};
    community.consensus_protocol = "quorum:2/3";
    dir_.communities["com"] = community;
  }

  // Takes the ids by value so that they can be moved into the members. Everyone is seated as a
  // founder with the same join instant; a test that needs another role changes the result.
  static records::Family family(std::vector<std::string> ids, std::string protocol) {
    records::Family f;
    f.family_key_id = "fam";
    f.family_name = "Stone";
    for (std::string& id : ids) f.members.push_back({std::move(id), kJoined, "founder"});
    f.founded_at = base::parse_rfc3339("2026-01-01T00:00:00Z");
    f.consensus_protocol = std::move(protocol);
    // Marks the held version. The proof stored with a superseding row is expected to name this
    // hash, while signed_row() clears it from the new version.
    f.persist_row_hash = "held-hash";
    return f;
  }
  static const HybridMember& key(std::size_t i) { return (*members_)[i]; }

  // The version as its authority k-a signs it, carrying a proof of the caller's that neither
  // door keeps.
  static records::SignedFamily signed_row(records::Family f) {
    records::SignedFamily row;
    row.family = std::move(f);
    // Must come before the signing value is computed. A signed field of row.family changed after
    // the share is made would no longer match the signature.
    row.family.persist_row_hash.clear();
    // Signs the preimage of the row itself, whereas cosign() signs a change envelope. A supersede
    // therefore carries two separate kinds of signature: the authority's over the row and the
    // quorum's over the envelope.
    const records::ThresholdSignature share = key(0).share(
        records::signing_preimage(records::signing_value(codecs::family_value(row.family))));
    row.authority_key_id = share.member_id;
    row.scrub_signature_classical = share.ed25519_signature_base64;
    row.scrub_signature_pqc = share.mldsa65_signature_base64;
    row.supersede_proof = records::GroupSupersedeProof{"caller's", json::Value(), {}};
    return row;
  }

  // The envelope of a proposed roster; a family's keeps its held protocol, as a supersede's
  // envelope must name the superseding row's.
  json::Value envelope(Cohort cohort, std::string_view group, std::vector<std::string> ids) const {
    // Stays empty for communities and for families that are not held. The unknown family then
    // reaches the builder, whose refusal is what the tests want to see.
    std::optional<std::string_view> protocol;
    const auto held = dir_.families.find(std::string(group));
    if (cohort == Cohort::family && held != dir_.families.end()) {
      // The view points into the stored family's string, so it is valid only while that entry is
      // unchanged. It is used up by the call below.
      protocol = held->second.consensus_protocol;
    }
    // The false is the entrenchment flag, so an envelope from this helper always proposes a family
    // that is not entrenched. Tests of entrenched families call the builder directly or set the
    // flag afterwards.
    return dir_.build_membership_change_envelope(cohort, group, ids, false, protocol);
  }
  // Each signer signs the envelope as it is now, so edits to an envelope must come before this
  // call. The shares keep the order of the indexes, which matters where a stored proof is
  // compared.
  std::vector<ThresholdSignature> cosign(const json::Value& envelope,
                                         std::initializer_list<std::size_t> signers) const {
    std::vector<ThresholdSignature> out;
    for (std::size_t i : signers) out.push_back(key(i).cosign(envelope));
    return out;
  }
  // Turns the outcome into one comparable string. It uses detail(), while refusal() further down
  // uses what(), which puts "invalid argument: " before the same text; expected strings are not
  // interchangeable between the two.
  std::string verify(Cohort cohort, std::string_view group, const json::Value& envelope,
                     const std::vector<ThresholdSignature>& shares) const {
    try {
      dir_.verify_membership_quorum(cohort, group, envelope, shares);
    } catch (const FederationError& error) {
      return std::string(error.kind_token()) + ": " + error.detail();
    }
    return "authorized";
  }

  static std::vector<HybridMember>* members_;
  QuorumDirectory dir_;
};
std::vector<HybridMember>* MembershipQuorum::members_ = nullptr;

// The common start of refusals made while judging the change itself. Errors from looking up the
// group, such as an unknown id, come without it.
const std::string kRefused =
    "federation_invalid_argument: verify_membership_quorum: membership change not authorized: ";

TEST_F(MembershipQuorum, ViewAndEnvelopeOfEachCohort) {
  // A member without a role appears in the view as "member", as the expected text shows for k-b.
  dir_.families["fam"].members[1].role.reset();
  dir_.families["fam"].consensus_protocol_entrenched = true;
  EXPECT_EQ(json::write_compact(dir_.membership_change_base(Cohort::family, "fam")),
            R"({"consensus_protocol":"majority","consensus_protocol_entrenched":true,)"
            R"("family_key_id":"fam","family_name":"Stone","members":[{"key_id":"k-a",)"
            R"("role":"founder"},{"key_id":"k-b","role":"member"},{"key_id":"k-c",)"
            R"("role":"founder"}]})");
  // Both cohorts resolve to the same community record, and its id and name appear under the
  // family_key_id and family_name keys.
  for (Cohort cohort : {Cohort::community, Cohort::affiliations}) {
    // One member leaves and one joins. No protocol is passed, and the new roster of two is given
    // quorum:2/2 while the prior protocol stays quorum:2/3. k-a is listed as "member" although the
    // community holds it as a founder.
    const json::Value e = envelope(cohort, "com", {"k-a", "k-c"});
    EXPECT_EQ(json::write_compact(e),
              R"({"consensus_protocol":"quorum:2/2","consensus_protocol_entrenched":false,)"
              R"("family_key_id":"com","family_name":"Riverside","members":[{"key_id":"k-a",)"
              R"("role":"member"},{"key_id":"k-c","role":"member"}],"supersedes":)"
              R"({"prior_consensus_protocol":"quorum:2/3","prior_member_key_ids":["k-a","k-b"]}})");
  }
  const std::pair<std::pair<Cohort, const char*>, const char*> refusals[] = {
      {{Cohort::self, "k-a"}, "the `self` cohort has no quorum / membership-change envelope"},
      {{Cohort::family, "nope"}, "unknown family group nope"},
      {{Cohort::affiliations, "nope"}, "unknown community group nope"},
  };
  for (const auto& [group, text] : refusals) {
    // Cleared on each turn so that the check for an empty read log covers this case alone.
    dir_.reads.clear();
    try {
      envelope(group.first, group.second, {"k-a"});
      ADD_FAILURE() << text;
    } catch (const FederationError& error) {
      EXPECT_EQ(error.detail(), text);
      EXPECT_EQ(error.kind(), FederationError::Kind::InvalidArgument);
    }
    // Neither the view nor the verification reads anything for the self cohort.
    EXPECT_EQ(verify(group.first, group.second, json::parse("{}"), {}),
              std::string("federation_invalid_argument: ") + text);
    if (group.first == Cohort::self) EXPECT_TRUE(dir_.reads.empty());
  }
}

// The document's community roster is the roster read's answer: a refusal of that read ends the
// document and everything built on it, and the stored list never stands in for it (it would
// count members whose removal is in force).
TEST_F(MembershipQuorum, ACommunityRosterRefusalEndsTheDocument) {
  // Built before the refusal is set, because building a community envelope needs the roster read
  // that is about to fail.
  const json::Value change = envelope(Cohort::community, "com", {"k-a", "k-c"});
  dir_.community_members_refusal = FederationError::invalid_argument(
      "active_community_members names unknown community_key_id com");
  const std::string refused =
      "federation_invalid_argument: active_community_members names unknown community_key_id com";
  for (Cohort cohort : {Cohort::community, Cohort::affiliations}) {
    try {
      dir_.membership_change_base(cohort, "com");
      ADD_FAILURE() << "not refused";
    } catch (const FederationError& error) {
      EXPECT_EQ(std::string(error.kind_token()) + ": " + error.detail(), refused);
    }
    // k-a and k-b are the whole stored roster, so falling back to that list would authorize the
    // change. The read's own refusal comes out instead, without the kRefused prefix.
    EXPECT_EQ(verify(cohort, "com", change, cosign(change, {0, 1})), refused);
  }
}

TEST_F(MembershipQuorum, OnlyTheCurrentRostersValidSignersCount) {
  // Remove k-c, add k-d under "majority" of three: two of k-a, k-b, k-c must sign.
  const json::Value change = envelope(Cohort::family, "fam", {"k-a", "k-b", "k-d"});
  EXPECT_EQ(verify(Cohort::family, "fam", change, cosign(change, {0, 2})), "authorized");
  // The member being removed is eligible and may sign.
  EXPECT_EQ(verify(Cohort::family, "fam", change, cosign(change, {1, 2})), "authorized");

  // Six shares are collected, of which only the first counts. The result must be 1 of 3: counting
  // the repeat, or any one of the other four, would reach the two that a majority needs.
  std::vector<ThresholdSignature> shares = cosign(change, {0});
  shares.push_back(shares[0]);                           // repeated
  shares.push_back(key(3).cosign(change));               // only in the proposed roster
  ThresholdSignature half = key(1).cosign(change);
  half.mldsa65_signature_base64.reset();                 // half-missing
  shares.push_back(half);
  ThresholdSignature garbled = key(2).cosign(change);
  garbled.ed25519_signature_base64 = "@@@@";             // undecodable
  shares.push_back(garbled);
  // The signature is a good one by k-b, but the share claims another id. Signers are matched by
  // the id they claim, so this does not count for k-b.
  ThresholdSignature stranger = key(1).cosign(change);
  stranger.member_id = "k-zz";                           // non-member
  shares.push_back(stranger);
  EXPECT_EQ(verify(Cohort::family, "fam", change, shares),
            kRefused + "consensus_protocol not met (Add): majority: 1 of 3 signed, more than half "
                       "needed");
  // With no countable share the refusal gives the number of eligible members instead of a signed
  // count. The same text covers an empty list and a list in which every share fails.
  EXPECT_EQ(verify(Cohort::family, "fam", change, {}),
            kRefused + "consensus_protocol not met (Add): no signer is an eligible member (3 "
                       "eligible under majority)");
  // A share over other bytes than the envelope's canonical form counts for nobody.
  json::Value other = change;
  // The shares are made over this renamed copy but presented with the unchanged envelope, so three
  // eligible members sign and none verifies.
  other.as_object().set("family_name", "Renamed");
  EXPECT_EQ(verify(Cohort::family, "fam", change, cosign(other, {0, 1, 2})),
            kRefused + "consensus_protocol not met (Add): no signer is an eligible member (3 "
                       "eligible under majority)");
}

TEST_F(MembershipQuorum, KindsOfChangeUnderTheStoredProtocol) {
  // A removal alone under reverse quorum is met by one signer; an addition is not.
  dir_.families["fam"].consensus_protocol = "reverse_quorum:2/3:86400";
  // Dropping k-c needs one signature here, while seating k-d needs two of the three current
  // members. The same single signer, k-a, gives opposite results.
  const json::Value removal = envelope(Cohort::family, "fam", {"k-a", "k-b"});
  const json::Value addition = envelope(Cohort::family, "fam", {"k-a", "k-b", "k-c", "k-d"});
  EXPECT_EQ(verify(Cohort::family, "fam", removal, cosign(removal, {0})), "authorized");
  EXPECT_EQ(verify(Cohort::family, "fam", addition, cosign(addition, {0})),
            kRefused + "consensus_protocol not met (Add): reverse_quorum addition: 1 of 2 "
                       "signatures");
  // A change of protocol only is an addition; the stored protocol decides, not the proposed one.
  dir_.families["fam"].consensus_protocol = "unanimous";
  // The roster is unchanged and quorum:1/3 is proposed, which one signer could meet. Two signers
  // are still refused because the stored "unanimous" asks for all three.
  json::Value protocol_only = dir_.build_membership_change_envelope(
      Cohort::family, "fam", {"k-a", "k-b", "k-c"}, false, std::string_view("quorum:1/3"));
  EXPECT_EQ(verify(Cohort::family, "fam", protocol_only, cosign(protocol_only, {0, 1})),
            kRefused + "consensus_protocol not met (Add): unanimous: 2 of 3 signed");
  EXPECT_EQ(verify(Cohort::family, "fam", protocol_only, cosign(protocol_only, {0, 1, 2})),
            "authorized");
  // A stored protocol that is no canonical form cannot be evaluated.
  dir_.families["fam"].consensus_protocol = "quorum:4/3";
  EXPECT_EQ(verify(Cohort::family, "fam", protocol_only, cosign(protocol_only, {0})),
            kRefused + "consensus_protocol quorum:4/3 cannot be evaluated: malformed quorum form "
                       "quorum:4/3");
}

TEST_F(MembershipQuorum, EnvelopeShapeRefusals) {
  // Adds k-d, and k-a and k-b sign each variant, which meets the majority of three. What is
  // refused below is therefore the envelope's shape and not a lack of signers.
  const json::Value good = envelope(Cohort::family, "fam", {"k-a", "k-b", "k-c", "k-d"});
  // Each case pairs an edit with the expected refusal, and an empty text means the change is still
  // authorized. A missing consensus_protocol reads as an empty string, hence the two spaces in
  // that message.
  const std::pair<std::function<void(json::Object&)>, std::string> cases[] = {
      {[](json::Object& e) { e.erase("supersedes"); }, "membership change missing `supersedes`"},
      {[](json::Object& e) {
         // The same three ids in another order are refused, so the prior roster is compared as a
         // sequence and not as a set.
         e.set("supersedes", json::parse(R"({"prior_member_key_ids":["k-b","k-a","k-c"]})"));
       },
       "supersedes.prior_member_key_ids does not match the prior group"},
      {[](json::Object& e) {
         // The number 1 is passed over when the list is read, which leaves k-a, k-b, k-c in the
         // right order. This is the one case that stays authorized.
         e.set("supersedes", json::parse(R"({"prior_member_key_ids":["k-a",1,"k-b","k-c"]})"));
       },
       ""},
      {[](json::Object& e) { e.set("family_key_id", json::Value(7)); },
       "membership change must keep the same family_key_id"},
      {[](json::Object& e) { e.erase("consensus_protocol"); },
       "consensus_protocol  is not a canonical form"},
      {[](json::Object& e) { e.set("consensus_protocol", "quorum:5/4"); },
       "consensus_protocol quorum:5/4 is not a canonical form"},
      {[](json::Object& e) {
         // The proposed members are resolved to keys as well as the current ones, so a newcomer
         // needs a key record before it can be proposed.
         e.set("members", json::parse(R"([{"key_id":"k-a"},{"key_id":"k-unregistered"}])"));
       },
       "family member \"k-unregistered\" has no pinned entry in the supplied directory"},
      {[](json::Object& e) { e.set("members", json::parse("[]")); },
       "malformed accord family envelope: group has no members"},
  };
  for (const auto& [spoil, text] : cases) {
    SCOPED_TRACE(text);
    json::Value e = good;
    spoil(e.as_object());
    // The shares are made after the edit, so they are valid over the spoiled envelope and cannot
    // be the cause of the refusal.
    EXPECT_EQ(verify(Cohort::family, "fam", e, cosign(e, {0, 1})),
              text.empty() ? "authorized" : kRefused + text);
  }
  // A current member without a key record cannot be resolved in the prior roster.
  dir_.keys.erase("k-c");
  // k-a and k-b are still two valid signers out of three, but one unresolvable member stops the
  // whole check, even though it did not sign.
  EXPECT_EQ(verify(Cohort::family, "fam", good, cosign(good, {0, 1})),
            kRefused + "family member \"k-c\" has no pinned entry in the supplied directory");
}

TEST_F(MembershipQuorum, EntrenchedFamilyTakesTheCoreChecks) {
  dir_.families["fam"].consensus_protocol_entrenched = true;
  // Passes true to keep the entrenchment, and no protocol, so the builder supplies one that the
  // check accepts.
  const json::Value good = dir_.build_membership_change_envelope(
      Cohort::family, "fam", {"k-a", "k-b", "k-c", "k-d"}, true, std::nullopt);
  EXPECT_EQ(verify(Cohort::family, "fam", good, cosign(good, {0, 1})), "authorized");
  json::Value lifted = good;
  lifted.as_object().set("consensus_protocol_entrenched", false);
  // Two of three signed, so the signatures would suffice; giving up entrenchment is refused
  // whatever the quorum says.
  EXPECT_EQ(verify(Cohort::family, "fam", lifted, cosign(lifted, {0, 1})),
            kRefused + "malformed accord family envelope: membership change must not lift "
                       "consensus_protocol_entrenched");
  json::Value unbound = good;
  unbound.as_object().erase("supersedes");
  // No shares are given, yet the missing `supersedes` is reported, so the shape is checked before
  // signers are counted. For an entrenched family the text also carries the "malformed accord
  // family envelope" prefix.
  EXPECT_EQ(verify(Cohort::family, "fam", unbound, {}),
            kRefused + "malformed accord family envelope: membership change missing `supersedes`");
}

TEST_F(MembershipQuorum, InfrastructureCommunityCountsActiveFoundersOnly) {
  // A reference into the directory, so the edits below change the stored community. They come
  // before the envelope is built because the builder reads the stored group.
  records::Community& community = dir_.communities["com"];
  community.policy_blob = json::parse(R"({"cohort_subkind":"infrastructure"})");
  community.consensus_protocol = "quorum:1/1";
  const json::Value change = envelope(Cohort::community, "com", {"k-a", "k-b", "k-c"});
  // k-b is a member but not a founder. Of the two members only k-a is eligible, so the count is
  // one and k-b's valid signature adds nothing.
  EXPECT_EQ(verify(Cohort::community, "com", change, cosign(change, {1})),
            kRefused + "consensus_protocol not met (Add): no signer is an eligible member (1 "
                       "eligible under quorum:1/1)");
  EXPECT_EQ(verify(Cohort::affiliations, "com", change, cosign(change, {0})), "authorized");
}


// "stored" means only that the body returned without a FederationError. The recorded writes show
// whether the store was reached, so tests check both.
std::string refusal(const std::function<void()>& body) {
  try {
    body();
  } catch (const FederationError& error) {
    return std::string(error.kind_token()) + ": " + error.what();
  }
  return "stored";
}

TEST_F(MembershipQuorum, QuorumSupersedeStoresTheProofItChecked) {
  records::Family next = family({"k-a", "k-b", "k-c", "k-d"}, "majority");
  next.family_name = "Stone, widened";
  // The envelope lists the members in the reverse of the row's order. The accepted supersede below
  // does the same, so the two rosters need not be in the same order.
  json::Value change = envelope(Cohort::family, "fam", {"k-d", "k-c", "k-b", "k-a"});
  // The new name is set on the envelope as well as on the row, so the quorum signs the version
  // that is to be stored.
  change.as_object().set("family_name", "Stone, widened");
  std::vector<ThresholdSignature> shares = cosign(change, {0, 1});
  shares.push_back(key(3).cosign(change));  // not a prior member: kept, never counted
  // The quorum alone seats nobody: k-d joins only once its own acceptance made it active.
  EXPECT_EQ(refusal([&] { dir_.supersede_family_with_quorum(signed_row(next), change, shares); }),
            "federation_membership_acceptance_refused: membership of \"k-d\" in group \"fam\" "
            "refused (membership_supersede_cannot_add): nobody joins a family or community "
            "without their own signed acceptance (FenraPersist#955)");
  EXPECT_TRUE(dir_.writes.empty());
  // With this record k-d counts as an active member, although the stored family still lists three.
  dir_.family_widenings.push_back({"fam", "k-d", kJoined, kJoined, std::nullopt, "w-d"});
  // Built again because the earlier envelope was bound to the roster before k-d became active. The
  // old shares cover the old envelope, so they are made again too.
  change = envelope(Cohort::family, "fam", {"k-d", "k-c", "k-b", "k-a"});
  change.as_object().set("family_name", "Stone, widened");
  // More than half of four is three; the two signers that were enough before would now fall short.
  shares = cosign(change, {0, 1, 3});  // a majority of the four active members
  EXPECT_EQ(dir_.supersede_family_with_quorum(signed_row(next), change, shares), 2u);

  ASSERT_EQ(dir_.writes.size(), 1u);
  // The recorded row is read back through the codec, so the proof is checked in the form the store
  // receives.
  const records::SignedFamily stored = codecs::read_signed_family(dir_.writes[0].row);
  EXPECT_EQ(stored.family.family_name, "Stone, widened");
  ASSERT_TRUE(stored.supersede_proof.has_value());
  // The proof names the held row's hash and carries the checked envelope with all three shares in
  // their given order. The "caller's" proof that signed_row() put on the row is gone.
  EXPECT_EQ(*stored.supersede_proof, (records::GroupSupersedeProof{"held-hash", change, shares}));
  ASSERT_TRUE(dir_.writes[0].authorization.has_value());
  EXPECT_EQ(*dir_.writes[0].authorization,
            (json::Object{{"change_envelope", change},
                          {"quorum_signatures", threshold_signatures_value(shares)}}));
}

TEST_F(MembershipQuorum, SelfLeaveNeedsOnlyTheLeaversShare) {
  // Unanimity would need all three members, so a leave that passes with fewer can only have passed
  // under the self-leave rule. k-b is the leaver throughout.
  dir_.families["fam"].consensus_protocol = "unanimous";
  const records::Family next = family({"k-a", "k-c"}, "unanimous");
  const json::Value leave = envelope(Cohort::family, "fam", {"k-a", "k-c"});
  const auto supersede = [&](const json::Value& e, const std::vector<ThresholdSignature>& s) {
    return refusal([&] { dir_.supersede_family_with_quorum(signed_row(next), e, s); });
  };
  const std::string prefix =
      "federation_invalid_argument: invalid argument: self-leave from family fam: ";
  // k-a is a current member and also the row's authority, but neither lets it sign in the leaver's
  // place.
  EXPECT_EQ(supersede(leave, cosign(leave, {0})), prefix + "the leaver did not sign (FenraPersist#956)");
  // With the second signature gone the share counts as zero valid signatures against a threshold
  // of one; both halves are required of a leaver too.
  ThresholdSignature classical = key(1).cosign(leave);
  classical.mldsa65_signature_base64.reset();
  EXPECT_EQ(supersede(leave, {classical}),
            prefix + "the leaver's signature does not verify: insufficient distinct valid "
                     "signatures: 0 < threshold 1 (FenraPersist#956)");
  // The ids are right and only their order differs, so the self-leave path also compares the prior
  // roster as a sequence.
  json::Value reordered = leave;
  reordered.as_object().set("supersedes",
                            json::parse(R"({"prior_member_key_ids":["k-c","k-a","k-b"]})"));
  EXPECT_EQ(supersede(reordered, cosign(reordered, {1})),
            prefix + "supersedes.prior_member_key_ids does not match the held roster "
                     "(FenraPersist#956)");
  json::Value dissolving = leave;
  dissolving.as_object().set("dissolved_at", "2026-03-01T00:00:00Z");
  // The quorum door reads the envelope's instant against the row first; the self-leave check
  // itself refuses a dissolving envelope before it looks at anything else.
  EXPECT_EQ(supersede(dissolving, cosign(dissolving, {1})),
            "federation_invalid_argument: invalid argument: supersede: change_envelope "
            "dissolved_at Some(2026-03-01T00:00:00Z) != superseding row None \u2014 the "
            "dissolution the quorum signed is the one stored (FenraPersist#956)");
  json::Value bare_dissolving = json::parse(R"({"dissolved_at":"2026-03-01T00:00:00Z"})");
  EXPECT_EQ(refusal([&] {
              // Called directly because the quorum door would stop a dissolving envelope first.
              // There are no shares and no `supersedes`, and still the dissolution is what gets
              // reported.
              membership::verify_self_leave(dir_, dir_.families["fam"], bare_dissolving, {}, "k-b");
            }),
            prefix + "a self-leave does not dissolve (FenraPersist#956)");
  json::Value unbound = leave;
  unbound.as_object().erase("supersedes");
  EXPECT_EQ(supersede(unbound, cosign(unbound, {1})),
            prefix + "the change envelope is missing `supersedes` (FenraPersist#956)");
  dir_.keys.erase("k-b");
  EXPECT_EQ(supersede(leave, cosign(leave, {1})),
            prefix + "the leaver's key is not registered here (FenraPersist#956)");
  EXPECT_TRUE(dir_.writes.empty());
  // Copying k-a's record fills in the remaining fields; the id and both public keys must then be
  // replaced, or k-b's signature would be checked against k-a's keys.
  dir_.keys["k-b"] = dir_.keys["k-a"];
  dir_.keys["k-b"].key_id = "k-b";
  dir_.keys["k-b"].pubkey_ed25519_base64 = key(1).ed25519_public_base64();
  dir_.keys["k-b"].pubkey_ml_dsa_65_base64 = key(1).mldsa65_public_base64();
  // The extra share from k-d, who is not a member, does no harm. The leaver's own share is enough.
  EXPECT_EQ(supersede(leave, cosign(leave, {1, 3})), "stored");

  // The same removal with a rename is no self-leave: it takes the unanimous quorum.
  records::Family renamed = next;
  // The row and the envelope get the same new name, so they agree and the case reaches the quorum
  // count, where k-b alone is 1 of 3.
  renamed.family_name = "Renamed";
  json::Value rename = leave;
  rename.as_object().set("family_name", "Renamed");
  EXPECT_EQ(refusal([&] {
              dir_.supersede_family_with_quorum(signed_row(renamed), rename, cosign(rename, {1}));
            }),
            "federation_invalid_argument: invalid argument: "
            "verify_membership_quorum: membership change not authorized: consensus_protocol not "
            "met (Remove): unanimous: 1 of 3 signed");
  // The one write is the accepted leave; the renamed removal added nothing.
  EXPECT_EQ(dir_.writes.size(), 1u);
}

TEST_F(MembershipQuorum, DissolutionOnlyUnderQuorumAndThenFinal) {
  records::Family dissolved = family({"k-a", "k-b", "k-c"}, "majority");
  dissolved.dissolved_at = base::parse_rfc3339("2026-03-01T12:00:00Z");
  // The plain door refuses a dissolution before reading anything, even for an unknown family.
  records::Family stranger = dissolved;
  stranger.family_key_id = "nobody";
  dir_.reads.clear();
  EXPECT_EQ(refusal([&] { dir_.supersede_family(signed_row(stranger), std::nullopt); }),
            "federation_invalid_argument: invalid argument: family nobody: a dissolution is only "
            "a quorum-verified amendment (supersede_family_with_quorum; FenraPersist#956)");
  EXPECT_TRUE(dir_.reads.empty());

  json::Value change = envelope(Cohort::family, "fam", {"k-a", "k-b", "k-c"});
  // Two of three signed, so the quorum is met, but the row carries a dissolution that the envelope
  // does not mention.
  EXPECT_NE(refusal([&] {
              dir_.supersede_family_with_quorum(signed_row(dissolved), change,
                                                cosign(change, {0, 1}));
            }),
            "stored");  // the envelope does not name the dissolution
  // Must name the same instant as the row's dissolved_at. Each later call signs again, so the
  // shares cover this edited envelope.
  change.as_object().set("dissolved_at", "2026-03-01T12:00:00Z");
  // The roster is unchanged, so the dissolution is judged as an addition and needs two of the
  // three members; k-a alone is refused.
  EXPECT_EQ(refusal([&] {
              dir_.supersede_family_with_quorum(signed_row(dissolved), change,
                                                cosign(change, {0}));
            }),
            "federation_invalid_argument: invalid argument: verify_membership_quorum: membership "
            "change not authorized: consensus_protocol not met (Add): majority: 1 of 3 signed, "
            "more than half needed");
  EXPECT_TRUE(dir_.writes.empty());
  EXPECT_EQ(refusal([&] {
              dir_.supersede_family_with_quorum(signed_row(dissolved), change,
                                                cosign(change, {0, 1}));
            }),
            "stored");

  // Once the store holds it dissolved, nothing supersedes it.
  dir_.families["fam"] = dissolved;
  // All three members sign and it is still refused: a dissolution is final even for a unanimous
  // group, and even when the row repeats the same dissolution.
  EXPECT_EQ(refusal([&] {
              dir_.supersede_family_with_quorum(signed_row(dissolved), change,
                                                cosign(change, {0, 1, 2}));
            }),
            "federation_group_dissolved: family \"fam\" was dissolved at 2026-03-01 12:00:00 UTC "
            "(FenraPersist#956): a dissolved group admits no further change and no row placed "
            "at it");
  // This row carries no dissolution, so it passes the plain door's first check and is refused
  // because of the held family's state.
  EXPECT_EQ(refusal([&] { dir_.supersede_family(signed_row(family({"k-a"}, "majority")), std::nullopt); }),
            "federation_group_dissolved: family \"fam\" was dissolved at 2026-03-01 12:00:00 UTC "
            "(FenraPersist#956): a dissolved group admits no further change and no row placed "
            "at it");
  EXPECT_EQ(dir_.writes.size(), 1u);
}

TEST_F(MembershipQuorum, SupersedeRefusalsBeforeTheQuorum) {
  records::Family next = family({"k-a", "k-b"}, "majority");
  next.family_name = "Stone, narrowed";
  json::Value change = envelope(Cohort::family, "fam", {"k-a", "k-b"});
  const auto attempt = [&](const records::Family& row, const json::Value& e) {
    // All three current members sign every attempt, so a lack of signers cannot explain any
    // refusal here.
    return refusal([&] { dir_.supersede_family_with_quorum(signed_row(row), e, cosign(e, {0, 1, 2})); });
  };
  records::Family unknown = next;
  unknown.family_key_id = "ghost";
  json::Value ghost = change;
  // Row and envelope name the same unknown group, so they do not contradict each other and the
  // lookup of the held family is what fails.
  ghost.as_object().set("family_key_id", "ghost");
  EXPECT_EQ(attempt(unknown, ghost),
            "federation_invalid_argument: invalid argument: supersede: unknown family group ghost "
            "(nothing to supersede)");
  // Stays set for the rest of the test. `next` does not carry the flag, so storing it would lift
  // the entrenchment.
  dir_.families["fam"].consensus_protocol_entrenched = true;
  EXPECT_EQ(attempt(next, change),
            "federation_invalid_argument: invalid argument: supersede: an entrenched family "
            "refuses an amendment that lifts consensus_protocol_entrenched");
  records::Family malformed = next;
  // Keeps the entrenchment in the row, as the envelope does below, so this attempt is not stopped
  // for lifting it.
  malformed.consensus_protocol_entrenched = true;
  // The trailing space makes this differ from the canonical quorum:1/1. Row and envelope carry the
  // same string, so they agree on the protocol.
  malformed.consensus_protocol = "quorum:1/1 ";
  json::Value malformed_change = change;
  malformed_change.as_object().set("consensus_protocol", "quorum:1/1 ");
  malformed_change.as_object().set("consensus_protocol_entrenched", true);
  EXPECT_NE(attempt(malformed, malformed_change), "stored");
  EXPECT_TRUE(dir_.writes.empty());
}

}  // namespace
}  // namespace fenra::federation::membership
