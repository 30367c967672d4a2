/*
 * Checks the standing given to a community that cannot act as a trust root, what that answer
 * leaves in the standing cache, and the event built when liveness changes. A directory double
 * serves one optional row to both the plain and the signed lookup, with a switch for the signature
 * and a cache that can be removed. The first test changes one directory step by step, so its
 * counts add up over the earlier calls and the order of its steps matters. The tests are compiled
 * only where the directory base class is available.
 */
#include "fenra/federation/standing/community_liveness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/accord_store.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/lineage_head_cosign.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_signers.hpp"
#include "fenra/records/withdrawal.hpp"

#if FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE

namespace fenra::federation::standing {
namespace {

namespace cs = records::community_standing;
using records::FederationError;

// Has a fraction of 120 ms on purpose: the last test shows where it is kept and where it is
// dropped.
const base::Instant kT{1'780'000'000, 120'000'000};

// A directory holding one community row, signed or not, with or without a standing cache; every
// other read answers empty. It counts the signed-row reads, so that a call answered before the
// chain is loaded shows.
class OneCommunity : public fenra::testing::UnscriptedDirectory {
 public:
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    // An empty directory and an id that does not match give the same answer, so a test must ask
    // for the very id it stored.
    if (!community || id != community->community.community_key_id) return std::nullopt;
    return community->community;
  }
  std::optional<records::SignedCommunity> lookup_signed_community(
      std::string_view) const override {
    // Counted before the signature switch is looked at, so a read that finds no signed row is
    // counted as well.
    ++signed_reads;
    if (!signed_row) return std::nullopt;
    return community;
  }
  // The directory keeps ownership and hands out a plain pointer, which is null once a test has
  // reset the cache.
  records::StandingCache* standing_cache() const override { return cache.get(); }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<records::StoredAccordProposal> get_accord_proposal(
      std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::IdentityOccurrenceHistoryRow> list_identity_occurrence_history_by_occurrence(
      std::string_view) const override {
    return {};
  }
  std::optional<records::Family> lookup_family(std::string_view) const override {
    return std::nullopt;
  }
  std::vector<records::Attestation> list_attestations_for(std::string_view) const override {
    return {};
  }
  std::vector<records::FamilyMembershipWidening> list_family_membership_widenings_for(
      std::string_view) const override {
    return {};
  }
  std::vector<records::FamilyMembershipRevocation> list_family_membership_revocations_for(
      std::string_view) const override {
    return {};
  }

  std::optional<records::SignedCommunity> community;
  bool signed_row = true;
  // Each directory starts with its own empty cache, so the counts checked below come from that
  // test's calls alone.
  std::unique_ptr<records::StandingCache> cache = std::make_unique<records::StandingCache>();
  mutable int signed_reads = 0;
};

// A trust-root-grade row whose declaration a trust root may not carry (no founder).
records::SignedCommunity undeclared(std::string id) {
  records::SignedCommunity row;
  row.community.community_key_id = std::move(id);
  row.community.consensus_protocol = "quorum:2/3";
  row.community.members = {{"m1", kT, "member"}};
  // The authority is the row's one member, so the signer named here is also on the roster.
  row.authority_key_id = "m1";
  return row;
}

TEST(CommunityLiveness, RowsThatCannotRootAnswerBeforeAnyEvaluation) {
  OneCommunity directory;
  EXPECT_EQ(check_community_liveness(directory, "fenra-canonical", kT),
            records::CommunityStanding(cs::Absent{}));

  // This row and the canonical one below are built alike except for their id. The id therefore
  // decides whether the community is considered as a trust root at all.
  directory.community = undeclared("ordinary");
  EXPECT_EQ(check_community_liveness(directory, "ordinary", kT),
            records::CommunityStanding(cs::NotTrustRoot{"not a trust-root community"}));
  EXPECT_EQ(directory.signed_reads, 0);  // the chain is never loaded

  directory.community = undeclared("fenra-canonical");
  // Now the id passes, but the signed lookup finds nothing. The reason changes accordingly, and
  // the refusal comes before the missing founder is noticed.
  directory.signed_row = false;
  EXPECT_EQ(check_community_liveness(directory, "fenra-canonical", kT),
            records::CommunityStanding(
                cs::NotTrustRoot{"the stored row carries no authority signature"}));
  // Covers all three answers above: absent, ordinary and unsigned rows leave nothing in the cache,
  // so a row stored or signed later is not hidden by an old answer.
  EXPECT_EQ(directory.cache->standing_count(), 0u);
  EXPECT_EQ(community_anchor_family(directory, "fenra-canonical"), std::nullopt);
}

TEST(CommunityLiveness, ANonConformantDeclarationIsAStandingCachedWithoutEnd) {
  OneCommunity directory;
  directory.community = undeclared("fenra-canonical");
  const records::CommunityStanding standing =
      check_community_liveness(directory, "fenra-canonical", kT);
  // get_if gives null when the standing is another alternative, and the assertion stops the test
  // before the reason is read through it.
  const auto* refused = std::get_if<cs::NotTrustRoot>(&standing);
  ASSERT_NE(refused, nullptr);
  // This row is signed, so the evaluation gets as far as the declaration. The part of the reason
  // after the prefix is left open.
  EXPECT_THAT(refused->reason, ::testing::StartsWith("non-conformant: hard_case:"));
  EXPECT_EQ(directory.cache->standing_count(), 1u);
  EXPECT_EQ(directory.cache->liveness_count(), 0u);  // no liveness for a row that cannot root

  // Without a cache (the capsule proxy) the same standing is evaluated afresh, nothing kept.
  OneCommunity proxy;
  proxy.community = undeclared("fenra-canonical");
  proxy.cache.reset();
  // The standing is compared whole, reason included, so evaluating without a cache must give the
  // same text as evaluating with one.
  EXPECT_EQ(check_community_liveness(proxy, "fenra-canonical", kT), standing);
}

TEST(CommunityLiveness, TheHardCaseOfAChangeNamesKindCommunityAndSecond) {
  const records::HardCaseEvent event =
      liveness_hard_case(kLivenessStalled, "fenra-canonical", "the reason", kT);
  // The id is the kind, the community and the whole seconds joined by colons. The 120 ms are
  // dropped here but kept in the detail and in emitted_at, so two events of one kind for one
  // community within the same second share an id.
  EXPECT_EQ(event.event_id, "community_liveness_stalled:fenra-canonical:1780000000");
  EXPECT_EQ(event.kind, "community_liveness_stalled");
  EXPECT_EQ(event.target_key_id, std::optional<std::string>("fenra-canonical"));
  EXPECT_EQ(event.subject_key_id, std::optional<std::string>("fenra-canonical"));
  EXPECT_EQ(event.detail, base::json::parse(R"({"reason":"the reason","at":)"
                                            R"("2026-05-28T20:26:40.120+00:00"})"));
  EXPECT_EQ(event.emitted_at, kT);
  // With no fraction the time text has no decimal part at all, not a .000. The temporary event
  // lives until the end of the whole comparison, so the pointer from find stays valid.
  const base::Instant whole{1'780'000'000, 0};
  EXPECT_EQ(*liveness_hard_case(kLivenessRestored, "c", "r", whole).detail.find("at"),
            base::json::Value("2026-05-28T20:26:40+00:00"));
}

}  // namespace
}  // namespace fenra::federation::standing

#endif  // FENRA_UNSCRIPTED_DIRECTORY_AVAILABLE
