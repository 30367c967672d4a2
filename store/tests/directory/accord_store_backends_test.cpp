// The accord's live-quorum store and the withdrawal tombstones on every backend: the issued-nonce
// gate of a proposal, the first stored proposal final, the payload listing oldest first, one vote
// per holder, and tombstones written once.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/directory_op.hpp"
#include "store/tests/accord_test_rows.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::accord::compute_proposal_digest;
using federation::membership::test::HybridMember;
using records::FederationError;

// Drives the accord tables and the withdrawal tombstones through the directory interface, once per
// backend. Cases build proposals for one family that differ by nonce or payload, issue the nonce,
// store the proposal, and only then add votes or a decision, because each step is refused without
// the one before it. Votes and decisions are tied to their proposal by the digest computed from
// it, so a field must be changed before that digest is taken. Repeating a write with equal content
// is accepted quietly, while differing votes, decisions and tombstones are conflicts.
records::AccordProposal proposal(std::string nonce, std::string payload = std::string(64, 'p')) {
  return accord_proposal("fam-accord", std::move(nonce), std::move(payload));
}

template <typename Store>
class AccordStoreOnBackends : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(AccordStoreOnBackends, AllBackends);

// Walks the gate from closed to open: no nonce issued, the nonce issued to another family, then
// issued to the right one. Later steps rely on the nonce staying usable after the first proposal
// is stored.
TYPED_TEST(AccordStoreOnBackends, ProposalsNeedAnIssuedNonceAndTheFirstStoredIsFinal) {
  const auto& dir = this->dir();
  const FederationError ungated = refusal_of([&] { dir.put_accord_proposal(proposal("n-1"), {}); });
  EXPECT_STREQ(ungated.what(),
               "invalid argument: accord proposal nonce n-1 not issued for family fam-accord (M4 "
               "fail-closed)");
  // Nonces are scoped by family, so the same text issued elsewhere opens nothing here.
  dir.issue_accord_nonce("other-family", "n-1");
  EXPECT_FALSE(dir.accord_nonce_issued("fam-accord", "n-1"));
  EXPECT_THROW(dir.put_accord_proposal(proposal("n-1"), {}), FederationError);
  // The two refused writes must leave no row behind.
  EXPECT_FALSE(dir.get_accord_proposal(compute_proposal_digest(proposal("n-1"))));

  dir.issue_accord_nonce("fam-accord", "n-1");
  dir.issue_accord_nonce("fam-accord", "n-1");  // issuing again changes nothing
  EXPECT_TRUE(dir.accord_nonce_issued("fam-accord", "n-1"));
  const base::json::Value first = base::json::parse(R"({"by":"first"})");
  dir.put_accord_proposal(proposal("n-1"), first);
  // The digest is computed from the proposal alone, so a different authority signature still lands
  // on the same row. The write does not throw, and the first signature is the one kept.
  dir.put_accord_proposal(proposal("n-1"), base::json::parse(R"({"by":"second"})"));
  const auto stored = dir.get_accord_proposal(compute_proposal_digest(proposal("n-1")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->proposal, proposal("n-1"));
  EXPECT_EQ(stored->authority_signature, first);

  // The nonce n-1 is already issued, so this refusal is owed to the window text; a nonce refusal
  // would be an invalid argument as well.
  records::AccordProposal bad = proposal("n-1");
  bad.window_until = "next week";
  EXPECT_EQ(refusal_of([&] { dir.put_accord_proposal(bad, {}); }).kind_token(),
            "federation_invalid_argument");
}

// Stores n-b, n-c, n-a, with n-c under another payload. The expected answer n-b, n-a follows
// arrival and would fail if rows were sorted by nonce.
TYPED_TEST(AccordStoreOnBackends, PayloadListingIsOldestFirstAndNamesOnlyThatPayload) {
  const auto& dir = this->dir();
  for (const char* nonce : {"n-b", "n-a", "n-c"}) dir.issue_accord_nonce("fam-accord", nonce);
  dir.put_accord_proposal(proposal("n-b"), {});
  dir.put_accord_proposal(proposal("n-c", std::string(64, 'q')), {});
  dir.put_accord_proposal(proposal("n-a"), {});
  std::vector<records::AccordProposal> listed;
  for (const records::StoredAccordProposal& stored :
       dir.list_accord_proposals_by_payload(std::string(64, 'p'))) {
    listed.push_back(stored.proposal);
  }
  EXPECT_EQ(listed, (std::vector<records::AccordProposal>{proposal("n-b"), proposal("n-a")}));
  EXPECT_TRUE(dir.list_accord_proposals_by_payload(std::string(64, 'z')).empty());
}

// Takes two seats through the voting rules in order: unknown proposal, accepted vote, repeat,
// changed vote, unseated voter, wrong signer. The refused votes must not show up in the final
// listing.
TYPED_TEST(AccordStoreOnBackends, OneVotePerHolderOnlyForAStoredProposal) {
  const auto& dir = this->dir();
  const HybridMember a("seat-a", 70), b("seat-b", 71);
  const std::vector<records::ThresholdMember> standing = {a.pinned(), b.pinned()};
  const records::AccordProposal p = proposal("n-1");
  EXPECT_STREQ(refusal_of([&] {
                 dir.put_accord_participation(accord_vote(a, p, records::AccordVote::yes), standing);
               }).what(),
               ("invalid argument: accord participation references unknown proposal " +
                compute_proposal_digest(p))
                   .c_str());
  dir.issue_accord_nonce("fam-accord", "n-1");
  dir.put_accord_proposal(p, {});

  // The post-quantum half is signed afresh each time: the vote delivered again is the same bytes.
  const records::AccordParticipation yes = accord_vote(a, p, records::AccordVote::yes);
  dir.put_accord_participation(yes, standing);
  dir.put_accord_participation(yes, standing);
  // The second vote is properly signed by the same seat, so it gets as far as the one-vote rule
  // and is a conflict, not an invalid argument.
  const FederationError second = refusal_of(
      [&] { dir.put_accord_participation(accord_vote(a, p, records::AccordVote::no), standing); });
  EXPECT_EQ(second.kind_token(), "federation_conflict");
  EXPECT_EQ(second.detail(),
            "accord participation: holder (pinned pubkey) already voted differently on proposal " +
                compute_proposal_digest(p) + " (M6 — one vote per holder)");
  // A seat outside the standing roster, and a vote whose signature is not the seat's.
  EXPECT_EQ(refusal_of([&] {
              // This vote is sound in itself; it fails because the standing roster passed in holds
              // only seat a.
              dir.put_accord_participation(accord_vote(b, p, records::AccordVote::yes),
                                           {a.pinned()});
            }).kind_token(),
            "federation_invalid_argument");
  // Seat a signs the text of b's vote and the share is relabelled seat-b. The member id then names
  // a standing seat, and only checking the signature against that seat's key can expose the
  // mismatch.
  records::AccordParticipation forged = accord_vote(b, p, records::AccordVote::yes);
  forged.signature = a.share(federation::accord::participation_signing_text(forged));
  forged.signature.member_id = "seat-b";
  EXPECT_EQ(refusal_of([&] { dir.put_accord_participation(forged, standing); }).kind_token(),
            "federation_invalid_argument");

  const records::AccordParticipation abstain = accord_vote(b, p, records::AccordVote::abstain);
  dir.put_accord_participation(abstain, standing);
  // The repeated yes counts once, the refused votes are absent, and b's earlier refusals did not
  // use up its vote.
  EXPECT_EQ(federation::accord::signed_participations_of(dir, compute_proposal_digest(p)),
            (std::vector<records::AccordParticipation>{yes, abstain}));
}

// The evidence feed serves each stored proposal with its participations, positioned at its
// latest arrival: a participation that arrives later serves the proposal again past a cursor.
TYPED_TEST(AccordStoreOnBackends, TheEvidenceFeedServesAProposalAgainWhenAVoteArrives) {
  const auto& dir = this->dir();
  const HybridMember a("seat-a", 70), b("seat-b", 71);
  const std::vector<records::ThresholdMember> standing = {a.pinned(), b.pinned()};
  dir.issue_accord_nonce("fam-accord", "n-1");
  dir.issue_accord_nonce("fam-accord", "n-2");
  const records::AccordProposal p1 = proposal("n-1");
  const records::AccordProposal p2 = proposal("n-2");
  dir.put_accord_proposal(p1, {});
  dir.put_accord_proposal(p2, {});
  // A limit of 10 is above the two stored rows, so the feed is read whole. The order of the two is
  // left open; the check below asks only that they differ.
  const auto first = dir.list_signed_accord_quorum_evidence_since(std::nullopt, 10);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].participations.empty());
  EXPECT_NE(first[0].proposal, first[1].proposal);
  // A position is the arrival time together with the proposal digest. Taken from the last row
  // served, it leaves nothing further to read until something new arrives.
  const records::FeedPosition cursor{first[1].evidence_at,
                                     compute_proposal_digest(first[1].proposal)};
  EXPECT_TRUE(dir.list_signed_accord_quorum_evidence_since(cursor, 10).empty());

  const records::AccordParticipation yes = accord_vote(a, p1, records::AccordVote::yes);
  dir.put_accord_participation(yes, standing);
  // The vote moves p1 past the cursor, while p2 has had no new arrival and is not served again. A
  // reader resuming from its cursor must therefore expect proposals it has already seen.
  const auto again = dir.list_signed_accord_quorum_evidence_since(cursor, 10);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].proposal, p1);
  EXPECT_EQ(again[0].participations, (std::vector<records::AccordParticipation>{yes}));
  EXPECT_GT(again[0].evidence_at, first[1].evidence_at);
  // A limit of zero yields no rows, even when reading from the start with two proposals stored.
  EXPECT_TRUE(dir.list_signed_accord_quorum_evidence_since(std::nullopt, 0).empty());
}

// A decision hangs on its stored proposal and is final once written. Every refused write here is
// followed by, or compared with, the first record, which must stay as it was.
TYPED_TEST(AccordStoreOnBackends, ADecisionOnAStoredProposalIsWrittenOnceAndReadsBackExactly) {
  const auto& dir = this->dir();
  dir.issue_accord_nonce("fam-accord", "n-1");
  records::AccordProposal p = proposal("n-1");
  // Set before the digest is computed; changing the action afterwards would make the digest name a
  // different proposal.
  p.action = records::AccordAction::roster_change;
  const std::string digest = compute_proposal_digest(p);
  const records::AccordDecision decision{p, {"holder-a", "holder-b"}, 2, 0, 1, true};
  EXPECT_EQ(refusal_of([&] { dir.put_accord_decision(decision); }).kind_token(),
            "federation_backend")
      << "a decision on a proposal this node does not hold";
  EXPECT_EQ(dir.get_accord_decision(digest), std::nullopt);

  dir.put_accord_proposal(p, {});
  dir.put_accord_decision(decision);
  const std::optional<records::StoredAccordDecision> first = dir.get_accord_decision(digest);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->decision, decision);
  // The stored row hash must be the one checked_accord_decision computes, so it can be recomputed
  // from the decision without the store.
  EXPECT_EQ(first->persist_row_hash,
            federation::accord::checked_accord_decision(decision).persist_row_hash);
  dir.put_accord_decision(decision);  // the same again: a quiet no-op, the first record kept
  EXPECT_EQ(dir.get_accord_decision(digest), first);
  EXPECT_EQ(dir.get_accord_decision(std::string(64, 'f')), std::nullopt);

  // Only the outcome is flipped. The proposal and its digest stay the same, so this meets the
  // existing row and conflicts instead of adding a second decision.
  records::AccordDecision other = decision;
  other.authorized = false;
  EXPECT_STREQ(refusal_of([&] { dir.put_accord_decision(other); }).what(),
               ("conflicts with existing row: accord decision for proposal " + digest +
                "; already recorded with different content (M2 \u2014 immutable)")
                   .c_str());
  EXPECT_EQ(dir.get_accord_decision(digest), first);

  // The window belongs to the embedded proposal, so changing it also changes the digest. It is
  // refused while the time is parsed, not as a conflict with the stored decision.
  records::AccordDecision bad_window = decision;
  bad_window.proposal.window_until = "never";
  EXPECT_STREQ(refusal_of([&] { dir.put_accord_decision(bad_window); }).what(),
               "invalid argument: accord decision.proposal.window_until not RFC-3339 (\"never\"): "
               "premature end of input");
  records::AccordDecision huge = decision;
  // This is 2^64 - 1, about twice the largest signed 64-bit integer. The count has to be refused
  // by name, not wrapped to a negative number.
  huge.yes = std::numeric_limits<std::uint64_t>::max();
  EXPECT_STREQ(refusal_of([&] { dir.put_accord_decision(huge); }).what(),
               "invalid argument: accord decision.yes out of the store's integer range "
               "(18446744073709551615)");
}

// Filters on the action and the prior family digest together. Of four stored proposals, one
// differs in action and one in head, leaving n-2 and n-4 in the order they were stored.
TYPED_TEST(AccordStoreOnBackends, TheAnchorListingNamesOneActionOnOneHeadOldestFirst) {
  const auto& dir = this->dir();
  for (const char* n : {"n-1", "n-2", "n-3", "n-4"}) dir.issue_accord_nonce("fam-accord", n);
  records::AccordProposal first = proposal("n-2");
  first.action = records::AccordAction::roster_change;
  records::AccordProposal fire = proposal("n-1");
  records::AccordProposal other_head = first;
  // Copied from first and changed only in nonce and head, so the head filter alone must keep it
  // out.
  other_head.nonce = "n-3";
  other_head.prior_family_digest = std::string(64, '1');
  records::AccordProposal second = first;
  second.nonce = "n-4";
  for (const auto& p : {first, fire, other_head, second}) dir.put_accord_proposal(p, {});

  std::vector<std::string> nonces;
  for (const auto& stored :
       dir.list_accord_proposals_by_anchor("roster_change", std::string(64, '0'))) {
    nonces.push_back(stored.proposal.nonce);
    EXPECT_FALSE(stored.persist_row_hash.empty());
  }
  EXPECT_EQ(nonces, (std::vector<std::string>{"n-2", "n-4"}));
  // The proposal n-1 shares the head of the roster changes, so it is the action that separates it
  // from them.
  EXPECT_EQ(dir.list_accord_proposals_by_anchor("fire", std::string(64, '0')).size(), 1u);
  EXPECT_TRUE(dir.list_accord_proposals_by_anchor("resume", std::string(64, '0')).empty());
}

// Covers both kinds of tombstone: role withdrawals are found by role and key id, canonical ones by
// key id alone. An equal replay passes, and a change in any of the other values tried here is a
// conflict.
TYPED_TEST(AccordStoreOnBackends, TombstonesAreWrittenOnceAndDifferentContentConflicts) {
  const auto& dir = this->dir();
  const std::string d1(64, '1'), d2(64, '2');
  dir.record_role_withdrawal("registry", "k-1", std::nullopt, d1);
  dir.record_role_withdrawal("registry", "k-1", std::nullopt, d1);  // a replay
  EXPECT_EQ(
      refusal_of([&] { dir.record_role_withdrawal("registry", "k-1", std::nullopt, d2); }).detail(),
      "role_withdrawal (registry, k-1) already exists with different content");
  // The digest matches the stored row this time; adding a superseding key is enough to count as
  // different content.
  EXPECT_EQ(
      refusal_of([&] { dir.record_role_withdrawal("registry", "k-1", "k-2", d1); }).kind_token(),
      "federation_conflict");
  EXPECT_EQ(dir.lookup_role_withdrawal("registry", "k-1")->authority_decision_digest, d1);
  // The role is part of the lookup, so a withdrawal from one role does not show under another.
  EXPECT_FALSE(dir.lookup_role_withdrawal("verify", "k-1"));

  dir.record_canonical_withdrawal("k-1", "k-2", d1);
  dir.record_canonical_withdrawal("k-1", "k-2", d1);
  EXPECT_EQ(refusal_of([&] { dir.record_canonical_withdrawal("k-1", std::nullopt, d1); }).detail(),
            "canonical_role_withdrawal for k-1 already exists with different content");
  // Written last but expected first below: the listing follows key id, not the time of writing.
  dir.record_canonical_withdrawal("k-0", std::nullopt, d2);
  const std::vector<records::CanonicalWithdrawal> all = dir.list_canonical_withdrawals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key_id, "k-0");
  EXPECT_EQ(all[1].superseded_by, "k-2");
}

}  // namespace
}  // namespace fenra::store::test
