// The accord reads return the rows as stored, not only the signed records: a proposal listed by
// payload carries the authority signature, row hash and arrival stamp that reading it by digest
// gives, and a participation carries the seat key it was admitted under, its row hash and its
// arrival stamp. Every store answers the same.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "federation/tests/membership/quorum_test_keys.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "store/tests/accord_test_rows.hpp"
#include "store/tests/directory_backends_fixture.hpp"

namespace fenra::store::test {
namespace {

using federation::accord::compute_proposal_digest;
using federation::membership::test::HybridMember;

records::AccordProposal proposal(std::string nonce, std::string payload = std::string(64, 'p')) {
  return accord_proposal("fam-stored", std::move(nonce), std::move(payload));
}

template <typename Store>
class AccordStoredReads : public DirectoryOnBackends<Store> {};

TYPED_TEST_SUITE(AccordStoredReads, AllBackends);

TYPED_TEST(AccordStoredReads, PayloadListingGivesTheStoredRowsAsReadByDigest) {
  const auto& dir = this->dir();
  for (const char* nonce : {"n-1", "n-2"}) dir.issue_accord_nonce("fam-stored", nonce);
  const base::json::Value signature = base::json::parse(R"({"by":"authority","sig":"s1"})");
  dir.put_accord_proposal(proposal("n-1"), signature);
  dir.put_accord_proposal(proposal("n-2"), std::nullopt);

  const std::vector<records::StoredAccordProposal> listed =
      dir.list_accord_proposals_by_payload(std::string(64, 'p'));
  ASSERT_EQ(listed.size(), 2u);
  for (const records::StoredAccordProposal& row : listed) {
    const auto by_digest = dir.get_accord_proposal(compute_proposal_digest(row.proposal));
    ASSERT_TRUE(by_digest);
    EXPECT_EQ(row, *by_digest);
    EXPECT_EQ(row.persist_row_hash, federation::accord::accord_proposal_row_hash(row.proposal));
  }
  EXPECT_EQ(listed[0].proposal, proposal("n-1"));
  EXPECT_EQ(listed[0].authority_signature, signature);
  EXPECT_FALSE(listed[1].authority_signature);
  EXPECT_LT(listed[0].created_at, listed[1].created_at);  // stamps grow within the table
}

TYPED_TEST(AccordStoredReads, ParticipationsCarryTheSeatKeyRowHashAndArrival) {
  const auto& dir = this->dir();
  const HybridMember a("seat-a", 80), b("seat-b", 81);
  const std::vector<records::ThresholdMember> standing = {a.pinned(), b.pinned()};
  const records::AccordProposal p = proposal("n-1");
  dir.issue_accord_nonce("fam-stored", "n-1");
  dir.put_accord_proposal(p, {});
  const std::string digest = compute_proposal_digest(p);
  EXPECT_TRUE(dir.list_accord_participations(digest).empty());

  const records::AccordParticipation no = accord_vote(b, p, records::AccordVote::no);
  const records::AccordParticipation yes = accord_vote(a, p, records::AccordVote::yes);
  dir.put_accord_participation(no, standing);
  dir.put_accord_participation(yes, standing);
  const std::vector<records::StoredAccordParticipation> first =
      dir.list_accord_participations(digest);
  ASSERT_EQ(first.size(), 2u);
  // Arrival order, each row with the key of the seat its member id names.
  EXPECT_EQ(first[0].participation, no);
  EXPECT_EQ(first[0].pinned_pubkey, b.pinned().ed25519_public_key_base64);
  EXPECT_EQ(first[1].participation, yes);
  EXPECT_EQ(first[1].pinned_pubkey, a.pinned().ed25519_public_key_base64);
  for (const records::StoredAccordParticipation& row : first) {
    EXPECT_EQ(row.persist_row_hash,
              federation::accord::accord_participation_row_hash(row.participation));
  }
  EXPECT_LT(first[0].server_arrival_at, first[1].server_arrival_at);

  // The same vote delivered again keeps its first arrival stamp; the bare listing matches.
  dir.put_accord_participation(yes, standing);
  EXPECT_EQ(dir.list_accord_participations(digest), first);
  EXPECT_EQ(federation::accord::signed_participations_of(dir, digest),
            (std::vector<records::AccordParticipation>{no, yes}));
}

}  // namespace
}  // namespace fenra::store::test
