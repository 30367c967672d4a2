// The name of an accord proposal: its digest over the six fields. The expected digests were
// computed with Python's hashlib over the texts written out in the comments.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/accord_evidence.hpp"

namespace fenra::federation::accord {
namespace {

records::AccordProposal roster_change() {
  std::string payload;
  for (int i = 0; i < 32; ++i) payload += "ab";
  return {"duduzavo-dizivo",
          records::AccordAction::roster_change,
          "n-1",
          "2026-03-01T00:00:00Z",
          "held-head-hash",
          payload};
}

TEST(ProposalDigest, HashesTheSixFieldLinesUnderTheTag) {
  // "fenra.accord_proposal.v1\nfamily_key_id=duduzavo-dizivo\naction=roster_change\nnonce=n-1\n
  //  window_until=2026-03-01T00:00:00Z\nprior_family_digest=held-head-hash\npayload_sha256=abab..ab"
  // (the payload digest "ab" 32 times).
  EXPECT_EQ(compute_proposal_digest(roster_change()),
            "60bf67c55c56dc23dc498bf49b8d4e1b57e64e1628d1ead4e96a17a0310acf9f");
  // Every field empty: the six "name=" lines remain, and no line feed follows the last.
  EXPECT_EQ(compute_proposal_digest({"", records::AccordAction::fire, "", "", "", ""}),
            "319497bc57862ba0fff75ac13eb6792f34456f84c3ea15041e1f994a488e0fc5");
}

TEST(ProposalDigest, EveryFieldAndItsExactTextNameAnotherProposal) {
  const std::vector<std::function<void(records::AccordProposal&)>> changes = {
      [](records::AccordProposal& p) { p.family_key_id = "another-family"; },
      [](records::AccordProposal& p) { p.action = records::AccordAction::fire; },
      [](records::AccordProposal& p) { p.action = records::AccordAction::resume; },
      [](records::AccordProposal& p) { p.nonce = "n-2"; },
      // The same instant written with an offset in place of Z.
      [](records::AccordProposal& p) { p.window_until = "2026-03-01T00:00:00+00:00"; },
      [](records::AccordProposal& p) { p.prior_family_digest = "older-head"; },
      [](records::AccordProposal& p) { p.payload_sha256 += "\n"; },
      [](records::AccordProposal& p) { p.nonce = " n-1"; },
  };
  std::set<std::string> digests{compute_proposal_digest(roster_change())};
  EXPECT_EQ(compute_proposal_digest(roster_change()), *digests.begin()) << "not deterministic";
  for (const auto& change : changes) {
    records::AccordProposal p = roster_change();
    change(p);
    const std::string digest = compute_proposal_digest(p);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << digest;
    digests.insert(digest);
  }
  EXPECT_EQ(digests.size(), changes.size() + 1) << "two proposals share a name";
}

}  // namespace
}  // namespace fenra::federation::accord
