/*
 * Checks the order evidence_sorts_before gives to quorum evidence: the earlier evidence_at goes
 * first, and equal instants fall back to the proposal digest. Both tests get their inputs from
 * bundle, which tries nonces until the digest starts with a wanted character, so the tie-break can
 * be steered without hard-coded hashes. The table asks the predicate in both directions; the sort
 * test then shows that full ties keep their input order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"

namespace fenra::federation::accord {
namespace {

using records::AccordQuorumEvidence;

base::Instant at(std::int64_t seconds, std::uint32_t nanos = 0) { return {seconds, nanos}; }

// A bundle at `when` whose proposal digest begins with `first`: the nonce is searched for.
AccordQuorumEvidence bundle(base::Instant when, char first, int start = 0) {
  AccordQuorumEvidence e;
  e.proposal.family_key_id = "family-1";
  e.evidence_at = when;
  for (int i = start;; ++i) {
    e.proposal.nonce = "n" + std::to_string(i);
    // The digest is lowercase hex, so about one nonce in sixteen matches; with a `first` outside
    // 0-9a-f the search would never succeed.
    if (compute_proposal_digest(e.proposal)[0] == first) return e;
  }
}

TEST(EvidenceOrder, InstantFirstThenProposalDigest) {
  constexpr std::int64_t kDay = 86400;
  const std::int64_t d = 19723 * kDay;  // a midnight
  const struct {
    const char* what;
    AccordQuorumEvidence a;
    AccordQuorumEvidence b;
    // Both flags are false for a tie, because a strict ordering may not put either of two
    // equivalent elements first.
    bool a_first;
    bool b_first;
  } cases[] = {
      {"earlier date, later time of day", bundle(at(d - 1), 'f'), bundle(at(d), '0'), true, false},
      {"same second, fewer nanoseconds", bundle(at(d, 5), 'f'), bundle(at(d, 6), '0'), true, false},
      {"equal instants: digest 0 before a", bundle(at(d), '0'), bundle(at(d), 'a'), true, false},
      {"equal in both keys", bundle(at(d), 'c'), bundle(at(d), 'c'), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(evidence_sorts_before(c.a, c.b), c.a_first);
    EXPECT_EQ(evidence_sorts_before(c.b, c.a), c.b_first);
  }
}

TEST(EvidenceOrder, AStableSortKeepsTiesInGatheredOrder) {
  const base::Instant t = at(1000);
  AccordQuorumEvidence tie_one = bundle(t, 'b');
  AccordQuorumEvidence tie_two = tie_one;
  tie_two.participations.resize(1);  // same proposal and instant: a tie, told apart here
  std::vector<AccordQuorumEvidence> listed = {tie_one, bundle(at(999), 'e'), tie_two,
                                              bundle(t, '1')};
  // The row at 999 leads despite its digest e; at 1000, digest 1 precedes b, and the two b rows
  // stay as tie_one, tie_two.
  std::stable_sort(listed.begin(), listed.end(), evidence_sorts_before);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].evidence_at, at(999));
  EXPECT_EQ(compute_proposal_digest(listed[1].proposal)[0], '1');
  EXPECT_TRUE(listed[2].participations.empty());
  EXPECT_EQ(listed[3].participations.size(), 1u);
}

}  // namespace
}  // namespace fenra::federation::accord
