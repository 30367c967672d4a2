/*
 * Checks two questions about a list of community versions offered by someone else, oldest first:
 * how it relates to the chain already held, and whether it is a fresh founding that may replace
 * that chain. Rows come from one builder that fixes all but a few fields, and a second helper
 * folds a list into a head carrying its earlier versions as lineage. Each test then runs a table
 * of offers against one held chain, so a case differs from its neighbours only in the property its
 * name states.
 */
#include "fenra/federation/standing/offered_chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/founders/community_versions.hpp"

namespace fenra::federation::standing {
namespace {

using records::SignedCommunity;
namespace relation = chain_relation;

// Equal arguments give rows equal in value, which the cases rely on when they build the same
// version twice. A first version carries no supersede proof, a later one does, and the prior hash
// in it varies with the name.
SignedCommunity version(const std::string& name, std::int64_t founded, bool with_proof) {
  SignedCommunity v;
  v.community.community_key_id = "tr";
  v.community.community_name = name;
  v.community.founded_at = base::Instant{founded, 0};
  v.community.consensus_protocol = "quorum:2/3";
  v.authority_key_id = "f1";
  if (with_proof) {
    v.supersede_proof = records::GroupSupersedeProof{
        "prior-" + name, base::json::parse(R"({"amended_at":"2026-01-01T00:00:00Z"})"), {}};
  }
  return v;
}

// A head over its earlier versions, oldest first.
SignedCommunity head_of(std::vector<SignedCommunity> versions) {
  // The list must not be empty, since back() needs an element. The head is copied out before the
  // rest is moved: {v0, v1} becomes v1 with lineage {v0}.
  SignedCommunity head = versions.back();
  versions.pop_back();
  head.lineage = std::move(versions);
  return head;
}

TEST(OfferedChain, RelatesTheOfferToTheHeldChain) {
  const SignedCommunity v0 = version("v0", 100, false);
  const SignedCommunity v1 = version("v1", 100, true);
  const SignedCommunity v2 = version("v2", 100, true);
  const SignedCommunity v3 = version("v3", 100, true);
  const SignedCommunity held = head_of({v0, v1});
  // Only the signer differs from v0, the community row staying equal, so a comparison of community
  // rows alone would miss it.
  SignedCommunity other_signer = v0;
  other_signer.authority_key_id = "f2";
  // Likewise the community row still equals v1's, and just the proof has one more signature.
  SignedCommunity other_proof = v1;
  other_proof.supersede_proof->quorum_signatures.push_back({"f1", "sig", std::nullopt});
  // A hash the offer carries is never read: only the recomputed one counts.
  SignedCommunity claims_held_hash = version("v9", 100, true);
  claims_held_hash.community.persist_row_hash =
      founders::community_persist_row_hash(v1.community);

  struct Case {
    const char* name;
    std::vector<SignedCommunity> offered;
    ChainRelation expected;
  };
  // An offer whose last version is the held head counts as the same head whatever history precedes
  // it. A longer offer must instead repeat each held version, signer and proof included. The
  // number in Extends is the held head's index in the offer: v1 sits at index 1 of {v0, v1, v2,
  // v3}, although two versions are new.
  const Case cases[] = {
      {"the held chain", {v0, v1}, relation::SameHead{}},
      {"two more versions", {v0, v1, v2, v3}, relation::Extends{1}},
      {"the held head alone", {v1}, relation::SameHead{}},
      {"the held head after another history", {version("x", 1, false), v1}, relation::SameHead{}},
      {"first version by another signer", {other_signer, v1, v2}, relation::Diverged{}},
      {"first version by another signer ending at the head", {other_signer, v1},
       relation::SameHead{}},
      {"a proof that differs", {v0, other_proof, v2}, relation::Diverged{}},
      {"shorter, not ending at the head", {v0}, relation::Diverged{}},
      {"empty", {}, relation::Diverged{}},
      {"a row claiming the held hash", {claims_held_hash}, relation::Diverged{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offered_chain_relation(held, c.offered), c.expected);
  }
  EXPECT_EQ(offered_chain_relation(version("solo", 100, false), std::vector{
                                       version("solo", 100, false), v2}),
            ChainRelation(relation::Extends{0}));
}

TEST(OfferedChain, ANewerAccordRebirthReplacesOnlyAnUnrootedChain) {
  const SignedCommunity held = head_of({version("v0", 1000, false), version("v1", 1000, true)});
  const SignedCommunity later_birth = version("b", 1001, false);
  const SignedCommunity equal_birth = version("b", 1000, false);
  // Guards against comparing whole seconds only, because the seconds here equal those of the held
  // birth.
  SignedCommunity nanos_later = equal_birth;
  nanos_later.community.founded_at.nanos = 1;
  const records::CommunityStanding unrooted =
      records::community_standing::Unrooted{"founder f3 is not eligible now", held};
  const records::CommunityStanding rooted = records::community_standing::Rooted{held};

  struct Case {
    const char* name;
    // A reference, so the standing must outlive the table. The temporary made from Absent{} does,
    // because brace initialization of the aggregate extends its lifetime; parentheses would not.
    const records::CommunityStanding& standing;
    std::vector<SignedCommunity> offered;
    bool expected;
  };
  // The held chain was founded at 1000, so 1001 replaces it and 1000 does not: the comparison is
  // strict. The version founded at 2000 is late enough but carries a proof, so it is no birth.
  const Case cases[] = {
      {"later birth over unrooted", unrooted, {later_birth, version("b1", 1001, true)}, true},
      {"one nanosecond later", unrooted, {nanos_later}, true},
      {"equal founding instant", unrooted, {equal_birth}, false},
      {"later birth over rooted", rooted, {later_birth}, false},
      {"first version carries a proof", unrooted, {version("b", 2000, true)}, false},
      {"nothing offered", unrooted, {}, false},
      {"absent", records::community_standing::Absent{}, {later_birth}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_newer_accord_rebirth(c.standing, c.offered), c.expected);
  }
  // The held chain's first version is the head itself when it has no lineage.
  const records::CommunityStanding lone =
      records::community_standing::Unrooted{"r", version("v0", 1500, false)};
  // 1001 precedes 1500, so the birth that replaced the chain founded at 1000 is refused here.
  EXPECT_FALSE(is_newer_accord_rebirth(lone, std::vector{later_birth}));
}

}  // namespace
}  // namespace fenra::federation::standing
