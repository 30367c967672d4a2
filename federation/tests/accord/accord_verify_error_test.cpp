// Why an accord object failed verification: the display and debug texts of every variant, and
// the participation check reporting its refusal in those texts under its own wrapper.

#include "fenra/federation/accord/accord_verify_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/federation/accord/accord_rows.hpp"
#include "fenra/federation/accord/quorum_evidence.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::accord {
namespace {

namespace v = accord_verify_error;

// Display text may reorder a variant's fields while debug text keeps them as declared:
// ProposalMismatch{"d-held", "d-bound"} displays d-bound first, yet its debug form lists expected
// "d-held" before got "d-bound".
TEST(AccordVerifyError, DisplayAndDebugTextOfEveryVariant) {
  // Some inputs carry characters that need escaping. Display prints the quote in h"x and the
  // newline in Structure raw, and debug escapes both. Signature differs from Structure in that its
  // debug form shows the inner text without quotes, as a nested value.
  const struct {
    AccordVerifyError error;
    std::string display;
    std::string debug;
  } cases[] = {
      {v::ProposalMismatch{"d-held", "d-bound"},
       "participation binds proposal d-bound but was verified against d-held (C1/C3)",
       R"(ProposalMismatch { expected: "d-held", got: "d-bound" })"},
      {v::FamilyMismatch{"fam-p", "fam-q"},
       "family mismatch: proposal fam-p vs participation fam-q (M5)",
       R"(FamilyMismatch { proposal: "fam-p", participation: "fam-q" })"},
      {v::MemberMismatch{"a", "b", "c"}, "member_id mismatch: object a / sig b / pinned c (M3)",
       R"(MemberMismatch { participation: "a", signature: "b", pinned: "c" })"},
      {v::NotInStandingRoster{"h\"x"}, "participant h\"x is not in the pinned standing roster (C3)",
       R"(NotInStandingRoster { member_id: "h\"x" })"},
      {v::DuplicateParticipant{"h1"}, "member h1 participated twice in one tally (M3)",
       R"(DuplicateParticipant { member_id: "h1" })"},
      {v::WrongAction{"roster_change", "fire"},
       "wrong proposal action: expected roster_change, got fire",
       R"(WrongAction { expected: "roster_change", got: "fire" })"},
      {v::Structure{"no seats\n"}, "roster-change structure invalid: no seats\n",
       R"(Structure("no seats\n"))"},
      {v::PayloadMismatch{"env", "pay"},
       "proposal payload_sha256 pay != proposed new-envelope digest env",
       R"(PayloadMismatch { expected: "env", got: "pay" })"},
      {v::AnchorMismatch{"standing", "prior"},
       "proposal prior_family_digest prior != standing envelope digest standing (C3)",
       R"(AnchorMismatch { expected: "standing", got: "prior" })"},
      {v::RosterTooSmall{1}, "proposed roster has 1 members; N_min is 2 (H5)",
       "RosterTooSmall { size: 1 }"},
      {v::RemovedAbsentMember{"h2"},
       "standing member h2 removed without proving life \u2209 L (H5)",
       R"(RemovedAbsentMember { member_id: "h2" })"},
      {v::HaltMismatch{"commit", "resume"},
       "resumption payload resume != active-halt commitment commit (H2)",
       R"(HaltMismatch { expected: "commit", got: "resume" })"},
      {v::RecoveryNotKnownGood{{"a", "b"}, {}},
       "recovery roster [\"a\", \"b\"] is not the known-good snapshot [] \u2014 stewards may "
       "restore, never install novel (H7)",
       R"(RecoveryNotKnownGood { recovered: ["a", "b"], known_good: [] })"},
      {v::Signature{"Insufficient { valid: 0, threshold: 1 }"},
       "participation signature invalid: Insufficient { valid: 0, threshold: 1 }",
       "Signature(Insufficient { valid: 0, threshold: 1 })"},
  };
  for (const auto& c : cases) {
    // The debug text names the variant, so a failure points at its row.
    SCOPED_TRACE(c.debug);
    // The right-hand side is a std::string, so this compares characters, not pointers.
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(debug_text(c.error), c.debug);
  }
}

// The spread layout indents four spaces per nesting level and ends each element with a comma. An
// empty list stays on one line as [], even when the field beside it is spread out.
TEST(AccordVerifyError, AlternateDebugPutsEachFieldOnItsOwnLine) {
  // The second argument selects the spread layout; the table test above omits it and gets the
  // single-line form.
  EXPECT_EQ(debug_text(v::RosterTooSmall{3}, true), "RosterTooSmall {\n    size: 3,\n}");
  EXPECT_EQ(debug_text(v::Structure{"x"}, true), "Structure(\n    \"x\",\n)");
  EXPECT_EQ(debug_text(v::RecoveryNotKnownGood{{"a"}, {}}, true),
            "RecoveryNotKnownGood {\n"
            "    recovered: [\n"
            "        \"a\",\n"
            "    ],\n"
            "    known_good: [],\n"
            "}");
}

// The participation check runs before any signature is looked at for these three, so an
// unsigned participation shows each refusal.
TEST(AccordVerifyError, AParticipationThatFailsVerificationReportsTheErrorText) {
  records::AccordProposal proposal;
  proposal.family_key_id = "fam-1";
  proposal.nonce = "n-1";
  proposal.window_until = "2026-06-01T10:00:00Z";
  // The digest is taken after the fields are set. Changing the proposal below this point would
  // leave the participation bound to a stale digest.
  const std::string digest = compute_proposal_digest(proposal);
  // One pinned holder, whose id must equal the participation's member_id for the unchanged case to
  // get as far as its signature. That case then reports 0 valid against a threshold of 1.
  const std::vector<records::ThresholdMember> roster = {
      {"holder-a", std::nullopt, "AAAA", std::nullopt}};

  // Agrees with the proposal and the roster in family, digest, window and member id, but carries
  // no signature bytes. A case that changes one field therefore meets that field's refusal, and
  // the case that changes nothing falls through to the signature refusal.
  records::AccordParticipation good;
  good.family_key_id = "fam-1";
  good.proposal_digest = digest;
  good.member_id = "holder-a";
  good.signature.member_id = "holder-a";
  good.window_until = "2026-06-01T10:00:00Z";
  good.signed_at = "2026-06-01T09:00:00Z";

  struct Case {
    std::string name;
    // A plain function pointer accepts only lambdas without captures, which is why the first case
    // spells out its 64 f's again instead of using the local string below.
    void (*change)(records::AccordParticipation&);
    AccordVerifyError error;
  };
  // Must equal what the first case's lambda assigns, since it is the "got" side of the expected
  // mismatch.
  const std::string other(64, 'f');
  const Case cases[] = {
      {"another proposal",
       [](records::AccordParticipation& p) { p.proposal_digest.assign(64, 'f'); },
       v::ProposalMismatch{digest, other}},
      {"another family", [](records::AccordParticipation& p) { p.family_key_id = "fam-2"; },
       v::FamilyMismatch{"fam-1", "fam-2"}},
      {"signed in another name",
       [](records::AccordParticipation& p) { p.signature.member_id = "holder-b"; },
       v::MemberMismatch{"holder-a", "holder-b", "holder-a"}},
      {"a signature that does not verify", [](records::AccordParticipation&) {},
       v::Signature{"Insufficient { valid: 0, threshold: 1 }"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    records::AccordParticipation participation = good;
    c.change(participation);
    try {
      (void)verified_participation_seat(proposal, participation, roster);
      // Reached only if the check returns, which would mean a bad participation was accepted.
      ADD_FAILURE() << "verified";
    } catch (const records::FederationError& error) {
      // The whole detail is compared, so the wrapper's prefix must be followed directly by the
      // variant's display text.
      EXPECT_EQ(error.detail(),
                "accord participation verify failed (fail-closed): " + c.error.message());
    }
  }
  // The first text, literally: the bound digest first, the one verified against second.
  EXPECT_EQ(cases[0].error.message(), "participation binds proposal " + other +
                                          " but was verified against " + digest + " (C1/C3)");
}

}  // namespace
}  // namespace fenra::federation::accord
