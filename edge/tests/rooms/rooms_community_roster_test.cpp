/*
 * Exercises the signed rows that add a member to or remove one from a community roster, and the
 * step that turns a cohort group's members into node addresses. The first two tests build a row
 * with a hybrid signer, then rebuild the signing preimage from the returned row and verify both
 * signature halves over it. The last test creates an in-memory group, adds two members and
 * resolves them through a scripted contact directory, reading the captured log for the warning.
 */
#include "fenra/edge/rooms/community_roster.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "edge/tests/edge_test_support.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/edge/mls/cohort_group.hpp"
#include "fenra/edge/mls/group.hpp"
#include "fenra/edge/mls/state_store.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/signing_value.hpp"
#include "fenra/testing/directory_doubles.hpp"

namespace fenra::edge::rooms {
namespace {

using testing::bytes_of;

// The rows built from this instant read back as 05:06:07.123Z, so the digits past the millisecond
// must not show in them.
const base::Instant kNow = base::parse_rfc3339("2026-03-04T05:06:07.123456Z");

// Gives three answers by id: "broken" throws as a failing store would, "comm-1" is found, and any
// other id is absent.
class CommunityDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    if (id == "broken") throw std::runtime_error("communities table gone");
    if (id != "comm-1") return std::nullopt;
    // Only the id is filled in, and the widening still succeeds, so the fold asks for no roster
    // content here.
    records::Community community;
    community.community_key_id = "comm-1";
    return community;
  }
};

// Checks both signature halves against the public keys of `by`. The ASSERT returns from this
// helper alone: a missing post-quantum half is reported, the dereference below it is not reached,
// and the calling test carries on.
void expect_signed(const std::string& preimage, const std::string& classical,
                   const std::optional<std::string>& pqc, const engine::test::Identity& by) {
  ASSERT_TRUE(pqc);
  // The strict policy is asked for and the outcome must be HybridVerified, so one valid half is
  // not enough to pass.
  EXPECT_EQ(records::verify_hybrid_signature(bytes_of(preimage), classical, *pqc,
                                             base::base64_encode(by.local->public_key()),
                                             *by.local->local_pqc_public_key_b64(),
                                             records::HybridPolicy::strict(), std::nullopt)
                .kind,
            records::VerifyOutcome::Kind::HybridVerified);
}

TEST(CommunityRoster, WideningIsSignedForAHeldCommunityOnly) {
  const engine::test::Identity node = engine::test::make_identity("node-a", 17);
  CommunityDirectory directory;
  const records::SignedCommunityMembershipWidening signed_row =
      fold_community_widening(directory, *node.local, "comm-1", "mira", "member", kNow);
  const records::CommunityMembershipWidening& row = signed_row.community_membership_widening;
  EXPECT_EQ(base::format_rfc3339(row.joined_at), "2026-03-04T05:06:07.123Z");
  // A widening takes effect at the moment of joining; both fields come from the single instant
  // passed in.
  EXPECT_EQ(row.joined_at, row.effective_at);
  EXPECT_EQ(row.role, "member");
  // The fold returns the row with this hash still blank.
  EXPECT_TRUE(row.persist_row_hash.empty());
  // The authority is the key id derived from the signer's key, which a directory can look up,
  // not the alias the signer was loaded under.
  EXPECT_EQ(signed_row.authority_key_id, engine::derive_key_id(*node.local));
  EXPECT_NE(signed_row.authority_key_id, "node-a");
  EXPECT_TRUE(signed_row.cosignatures.empty());
  // The preimage is computed from the returned row, so a signature made over other field values,
  // such as the untrimmed instant, would fail.
  expect_signed(records::signing_preimage(codecs::community_membership_widening_value(row)),
                signed_row.scrub_signature_classical, signed_row.scrub_signature_pqc, node);

  struct Case {
    const char* community;
    const char* text;
  };
  // An absent community and a failed lookup must stay distinguishable: the first says the room is
  // not on this directory, the second carries the store's own error text.
  for (const Case& c : std::vector<Case>{
           {"comm-9", "room comm-9 is not on this directory — a widening names a roster that "
                      "must exist to be folded"},
           {"broken", "lookup room broken: communities table gone"}}) {
    try {
      (void)fold_community_widening(directory, *node.local, c.community, "mira", {}, kNow);
      // FAIL returns from the test, so a first case that does not throw keeps the second from
      // running.
      FAIL() << c.community;
    } catch (const RosterError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(CommunityRoster, RemovalIsBuiltWithoutALookup) {
  const engine::test::Identity node = engine::test::make_identity("node-a", 17);
  // No directory is passed, so an unknown community id is accepted and the row is built from the
  // arguments alone.
  const records::SignedCommunityMembershipRevocation signed_row = fold_community_removal(
      *node.local, "comm-unknown", "mira", "left", {"w1", "w2"}, kNow);
  const records::CommunityMembershipRevocation& row = signed_row.community_membership_revocation;
  EXPECT_EQ(row.removed_at, row.effective_at);
  EXPECT_EQ(base::format_rfc3339(row.removed_at), "2026-03-04T05:06:07.123Z");
  EXPECT_EQ(row.witness_set, (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(row.reason, "left");
  expect_signed(records::signing_preimage(codecs::community_membership_revocation_value(row)),
                signed_row.scrub_signature_classical, signed_row.scrub_signature_pqc, node);
  // A signer made without its post-quantum half gets an exception, not a row signed by the
  // classical key alone.
  const engine::test::Identity classical = engine::test::make_identity("node-c", 27, false);
  EXPECT_THROW((void)fold_community_removal(*classical.local, "c", "m", {}, {}, kNow),
               HybridSignError);
}

// The one map answers two questions: a key present in it is a user, and its value lists that
// user's nodes.
class RosterContacts final : public ContactDirectory {
 public:
  std::map<std::string, std::vector<std::string>> nodes;
  std::optional<std::string> identity_type(std::string_view key) const override {
    return nodes.contains(std::string(key)) ? std::optional<std::string>("user") : std::nullopt;
  }
  std::optional<std::string> owner_of(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> nodes_owned_by(std::string_view user) const override {
    // Throws std::out_of_range for a user not in the map, so resolution must stop at the missing
    // identity type before asking this. That is the path "eve" takes at first.
    return nodes.at(std::string(user));
  }
  // Nothing can be queued, which is why an unknown member ends as NotYetDiscovered and not as
  // BodyFetchQueued.
  bool request_key_body(std::string_view) const override { return false; }
  bool readable() const override { return true; }
};

// Makes the signing key differ by id: 32 bytes of 9, with the first two replaced by the id's
// length and last character. "bob" starts 3, 'b' and "eve" starts 3, 'e'. Two ids alike in both
// would share a key.
mls::KeyPackageBundle package_of(const std::string& id) {
  mls::MemberIdentity who;
  who.identity.assign(id.begin(), id.end());
  who.signature_private_key.assign(32, 9);
  who.signature_private_key[0] = static_cast<std::uint8_t>(id.size());
  who.signature_private_key[1] = static_cast<std::uint8_t>(id.back());
  who.capabilities.cipher_suites = {mls::kCohortCiphersuite};
  return mls::make_key_package(mls::kCohortCiphersuite, who);
}

TEST(CohortAddressing, MembersResolveToNodesOnceAndTheUnresolvedAreWarnedOf) {
  const auto group =
      mls::CohortGroup::create(mls::new_in_memory_mls_store(), "comm-1", "own", 4);
  (void)group->add_member("bob", package_of("bob").message);
  (void)group->add_member("eve", package_of("eve").message);
  RosterContacts contacts;
  contacts.nodes = {{"own", {"node-2", "node-1"}}, {"bob", {"node-1", "node-3"}}};

  base::log::Capture capture;
  const CohortAddressSet set = cohort_address_set(*group, contacts);
  EXPECT_EQ(set.room_key, "cohort:comm-1");
  // An MLS group starts at epoch 0 and each of the two additions commits once, giving 2.
  EXPECT_EQ(set.epoch, 2u);
  EXPECT_EQ(set.destination, group->derive_scope_destination());
  // "own" brings node-2 and node-1, "bob" brings node-1 and node-3; the shared node-1 appears once
  // and the result is sorted.
  EXPECT_EQ(set.addresses, (std::vector<std::string>{"node-1", "node-2", "node-3"}));
  ASSERT_EQ(set.unresolved.size(), 1u);
  EXPECT_EQ(set.unresolved[0].first, "eve");
  EXPECT_EQ(set.unresolved[0].second.kind, LadderFailure::Kind::NotYetDiscovered);
  std::size_t warnings = 0;
  for (const base::log::Event& event : capture.events()) {
    // The capture may hold events from other targets, so only those of the addressing step are
    // counted.
    if (event.target != "fenra_edge::cohort_addressing") continue;
    ++warnings;
    EXPECT_EQ(event.level, base::log::Level::kWarn);
    // The order of the fields matters in this comparison. The count is of distinct nodes, 3, not
    // of the 4 entries the members listed.
    EXPECT_EQ(event.fields, (std::vector<base::log::EventField>{{"group", "cohort:comm-1"},
                                                               {"epoch", "2"},
                                                               {"resolved_nodes", "3"},
                                                               {"unresolved", "[eve]"}}));
  }
  EXPECT_EQ(warnings, 1u);

  // Every member resolving: no warning.
  contacts.nodes["eve"] = {"node-4"};
  // Without this the warning from the first call would still be in the capture and fail the loop
  // below.
  capture.clear();
  EXPECT_TRUE(cohort_address_set(*group, contacts).unresolved.empty());
  for (const base::log::Event& event : capture.events()) {
    EXPECT_NE(event.target, "fenra_edge::cohort_addressing");
  }
}

}  // namespace
}  // namespace fenra::edge::rooms
