/*
 * Checks the texts and codes of node results: why room content cannot be read, why a remote claim
 * failed, and the debug form of several outcome variants. Most checks run over tables that pair a
 * value with its full expected text. The wording is compared exactly, so changing a message means
 * changing its row here too.
 */
#include "fenra/records/node_outcomes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fenra::records {
namespace {

TEST(RoomContentUnreadable, DisplaysTheCodeWordAColonAndTheDetail) {
  struct Case {
    UnreadableCode code;
    std::string word;
  };
  const std::vector<Case> cases = {
      {UnreadableCode::NotFetched, "not_fetched"},     {UnreadableCode::NotGranted, "not_granted"},
      {UnreadableCode::AwaitingKey, "awaiting_key"},   {UnreadableCode::Evicted, "evicted"},
      {UnreadableCode::Withdrawn, "withdrawn"},        {UnreadableCode::SealMismatch, "seal_mismatch"},
      {UnreadableCode::MalformedRow, "malformed_row"}, {UnreadableCode::NotText, "not_text"},
      {UnreadableCode::Substrate, "substrate"},
  };
  // Each code is taken both ways, from code to word and back, so the two mappings must stay
  // inverse to each other. The display text is then built from the same word, for example
  // "evicted" with detail "why" gives "evicted: why".
  for (const Case& c : cases) {
    EXPECT_EQ(code_word(c.code), c.word);
    EXPECT_EQ(unreadable_code_of(c.word), c.code) << c.word;
    EXPECT_EQ((RoomContentUnreadable{c.code, "why"}).display(), c.word + ": why");
  }
  // An empty detail does not drop the separator: the colon and the blank stay at the end.
  EXPECT_EQ((RoomContentUnreadable{UnreadableCode::Evicted, ""}).display(), "evicted: ");
  // Words outside the table give nullopt instead of a fallback code, and the lookup is case
  // sensitive, so "Evicted" is as unknown as "unopened".
  EXPECT_EQ(unreadable_code_of("unopened"), std::nullopt);
  EXPECT_EQ(unreadable_code_of("Evicted"), std::nullopt);
}

TEST(ClaimRemoteError, DisplaysTheFixedTextsWithTheirPayloadsAsTheyAre) {
  struct Case {
    ClaimRemoteError error;
    ClaimRemoteError::Kind kind;
    std::string text;
  };
  // Payload text goes into the message unescaped, unlike in the debug forms: quotes and JSON
  // bodies appear as given. An empty body leaves the message ending in a colon and a blank. The
  // hex escapes spell an em dash in UTF-8, and the blank after them ends the last escape; a hex
  // digit placed directly there would be read as part of it.
  const std::vector<Case> cases = {
      {ClaimRemoteError::decode_node_code("bad \"base32\""), ClaimRemoteError::Kind::DecodeNodeCode,
       "decode target NodeCode: bad \"base32\""},
      {ClaimRemoteError::bad_cohort_scope("planet"), ClaimRemoteError::Kind::BadCohortScope,
       "cohort_scope: planet"},
      {ClaimRemoteError::owner_binding_failed("signer locked"),
       ClaimRemoteError::Kind::OwnerBindingFailed, "build owner-binding: signer locked"},
      {ClaimRemoteError::no_transport_hint(), ClaimRemoteError::Kind::NoTransportHint,
       "target NodeCode carries no transport_hint \xE2\x80\x94 cannot reach the node to claim it"},
      {ClaimRemoteError::target_unreachable("connection refused"),
       ClaimRemoteError::Kind::TargetUnreachable, "reach target node: connection refused"},
      {ClaimRemoteError::claim_rejected(409, ""), ClaimRemoteError::Kind::ClaimRejected,
       "target rejected the claim (HTTP 409): "},
      {ClaimRemoteError::claim_rejected(503, "{\"error\":\"busy\"}"),
       ClaimRemoteError::Kind::ClaimRejected,
       "target rejected the claim (HTTP 503): {\"error\":\"busy\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
  }
  // The status stays readable as a number, so a caller need not parse it out of the text.
  EXPECT_EQ(ClaimRemoteError::claim_rejected(409, "").status(), 409);
}

// The aliases keep apart alternatives that share a name: Failed exists for tree heads with one
// unnamed text, printed in parentheses, and for the health check with named fields, printed in
// braces.
TEST(NodeOutcomesDebug, SthContentOccurrenceAndRngOutcomes) {
  namespace s = sth_outcome;
  namespace c = content_occurrence_outcome;
  namespace h = rng_health_outcome;
  EXPECT_EQ(debug_text(SthOutcome{s::NoSth{}}), "NoSth");
  EXPECT_EQ(debug_text(SthOutcome{s::SthRefused{"stale \"head\""}}),
            "SthRefused(\"stale \\\"head\\\"\")");
  EXPECT_EQ(debug_text(SthOutcome{s::Failed{"io"}}, true), "Failed(\n    \"io\",\n)");

  struct Case {
    ContentOccurrenceOutcome outcome;
    std::string text;
  };
  const std::vector<Case> cases = {
      {c::AlreadyCurrent{}, "AlreadyCurrent"},
      {c::Reclassed{"phone", "server"}, "Reclassed { from: \"phone\", to: \"server\" }"},
      {c::ReclassNeedsSigner{"laptop", "server"},
       "ReclassNeedsSigner { from: \"laptop\", to: \"server\" }"},
      {c::Created{}, "Created"},
      {c::Drifted{}, "Drifted"},
  };
  for (const Case& k : cases) EXPECT_EQ(debug_text(k.outcome), k.text);

  EXPECT_EQ(debug_text(RngHealthOutcome{h::Healthy{}}), "Healthy");
  EXPECT_EQ(debug_text(RngHealthOutcome{h::Failed{"repetition_count", "run of 40"}}),
            "Failed { test: \"repetition_count\", detail: \"run of 40\" }");
  // An empty detail is still printed as an empty quoted string, so the field list does not depend
  // on the content.
  EXPECT_EQ(debug_text(RngHealthOutcome{h::Failed{"adaptive_proportion", ""}}, true),
            "Failed {\n    test: \"adaptive_proportion\",\n    detail: \"\",\n}");
}

}  // namespace
}  // namespace fenra::records
