/*
 * Checks how apply outcomes for destinations, attestations and keys are turned into debug text.
 * Outcomes without data print as a bare name, while a refusal prints its reason in braces. The
 * reason's type decides its look: free text is quoted and escaped, an enumerated reason is a plain
 * name. The tests only compare strings and keep no state between them.
 */
#include "fenra/records/outcome_debug.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::records {
namespace {

TEST(OutcomeDebug, ApplyOutcomesPrintTheirDerivedForm) {
  const struct {
    // The text is made while the table is being built, which lets outcomes of two different
    // variant types share one table.
    std::string shown;
    const char* text;
  } cases[] = {
      {debug_text(TransportDestinationApplyOutcome{Inserted{}}), "Inserted"},
      {debug_text(TransportDestinationApplyOutcome{Superseded{}}), "Superseded"},
      {debug_text(TransportDestinationApplyOutcome{Unchanged{}}), "Unchanged"},
      // A free-text reason is quoted, its quote and control characters escaped.
      {debug_text(TransportDestinationApplyOutcome{Refused<std::string>{"epoch \"3\"\nstale"}}),
       R"(Refused { reason: "epoch \"3\"\nstale" })"},
      {debug_text(ReplicatedAttestationOutcome{Inserted{}}), "Inserted"},
      {debug_text(ReplicatedAttestationOutcome{Unchanged{}}), "Unchanged"},
      {debug_text(ReplicatedAttestationOutcome{Deduplicated{}}), "Deduplicated"},
      // An enumerated reason prints as its variant name, unquoted.
      {debug_text(ReplicatedAttestationOutcome{
           Refused<AttestationApplyRefusal>{AttestationApplyRefusal::conflicting_attestation}}),
       "Refused { reason: ConflictingAttestation }"},
      {debug_text(ReplicatedAttestationOutcome{
           Refused<AttestationApplyRefusal>{AttestationApplyRefusal::already_present_identical}}),
       "Refused { reason: AlreadyPresentIdentical }"},
      {debug_text(ReplicatedAttestationOutcome{
           Refused<AttestationApplyRefusal>{AttestationApplyRefusal::store_conflict}}),
       "Refused { reason: StoreConflict }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.text);
}

// The outcomes without data come first, one by one; the refusals follow in a loop, since they
// differ only in the reason.
TEST(OutcomeDebug, KeyOutcomesPrintEveryRefusalByItsVariantName) {
  EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Inserted{}}), "Inserted");
  EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Upgraded{}}), "Upgraded");
  EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Rebound{}}), "Rebound");
  EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Unchanged{}}), "Unchanged");
  EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Superseded{}}), "Superseded");
  // The fourteen reasons in their declaration order, each printed unquoted by its name (the
  // wire words are the codec's and stay snake case).
  const char* const names[] = {"PubkeySwap",     "Downgrade",
                               "ConflictingVersion", "ReScrub",
                               "AlreadyAnchoredIdentical", "UnverifiableSignature",
                               "RebindChangesRecord", "RecordAbsent",
                               "NotSelfSigned", "OwnerAbsent",
                               "OwnerAmbiguous", "StoreConflict",
                               "NodeIdentityFused", "NodeIdentityChanged"};
  // The index is cast straight to the enum, so the names must follow the declaration order,
  // counted from 0 without gaps: index 7 has to be RecordAbsent. The loop ends with the list of
  // names, so a reason added to the enum needs its name added here to be covered.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto reason = static_cast<KeyApplyRefusal>(i);
    EXPECT_EQ(debug_name(reason), names[i]);
    // The outcome text must embed the same name that debug_name returns for the bare reason.
    EXPECT_EQ(debug_text(ReplicatedKeyOutcome{Refused<KeyApplyRefusal>{reason}}),
              std::string("Refused { reason: ") + names[i] + " }");
  }
}

}  // namespace
}  // namespace fenra::records
