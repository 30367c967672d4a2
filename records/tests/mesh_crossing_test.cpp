/*
 * Fixes the exact texts that debug_text gives for the mesh crossing types, and the words
 * cohort_scope_word gives for audiences. debug_text writes one line by default and an indented
 * layout when its second argument is true. A variant's name encloses its payload, level by level,
 * and strings inside are quoted and escaped. The values are built directly in the tests, so a
 * failure points at the formatting or at a renamed variant or field.
 */
#include "fenra/records/mesh_crossing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fenra::records {
namespace {

// Gives the compact and the indented check the same value, so their expected texts differ in
// layout alone. Audience, custody and replicates each carry fields of their own, which makes the
// nesting visible.
MeshCrossing sample_crossing() {
  return MeshCrossing{"att-1", audience::Community{"community:c"},
                      crossing_custody::ActorSignedNodeCoScrubbed{"2026-03-01T10:00:00.123Z"}, 42,
                      Replicates{{"attestation"}, true}};
}

TEST(MeshCrossingDebug, CrossedNestsTheCrossingWithItsFiveFieldsInOrder) {
  // The variant is shown as Crossed around the struct's own name, MeshCrossing, so both appear in
  // the text.
  EXPECT_EQ(debug_text(MeshCrossingOutcome{sample_crossing()}),
            "Crossed(MeshCrossing { attestation_id: \"att-1\", audience: Community { "
            "community_key_id: \"community:c\" }, custody: ActorSignedNodeCoScrubbed { "
            "cosigned_at: \"2026-03-01T10:00:00.123Z\" }, age_at_crossing_ms: 42, replicates: "
            "Replicates { kinds: [\"attestation\"], discoverable: true } })");
  // In the indented layout each level adds four spaces, and each field or list element ends with a
  // comma, including the last one. The compact form has no comma after the last field.
  EXPECT_EQ(debug_text(MeshCrossingOutcome{sample_crossing()}, true),
            "Crossed(\n"
            "    MeshCrossing {\n"
            "        attestation_id: \"att-1\",\n"
            "        audience: Community {\n"
            "            community_key_id: \"community:c\",\n"
            "        },\n"
            "        custody: ActorSignedNodeCoScrubbed {\n"
            "            cosigned_at: \"2026-03-01T10:00:00.123Z\",\n"
            "        },\n"
            "        age_at_crossing_ms: 42,\n"
            "        replicates: Replicates {\n"
            "            kinds: [\n"
            "                \"attestation\",\n"
            "            ],\n"
            "            discoverable: true,\n"
            "        },\n"
            "    },\n"
            ")");
}

TEST(MeshCrossingDebug, OutcomeAndValueVariants) {
  namespace o = mesh_crossing_outcome;
  EXPECT_EQ(debug_text(MeshCrossingOutcome{o::AlreadyInMesh{"a"}}),
            "AlreadyInMesh { attestation_id: \"a\" }");
  EXPECT_EQ(debug_text(MeshCrossingOutcome{o::AlreadyWidened{"p"}}),
            "AlreadyWidened { prior_attestation_id: \"p\" }");
  // Ages are signed: -5 is printed as it is and not raised to zero.
  EXPECT_EQ(debug_text(MeshCrossingOutcome{o::AwaitingActor{"a", -5}}),
            "AwaitingActor { attestation_id: \"a\", age_ms: -5 }");
  EXPECT_EQ(debug_text(PlacementOutcome{placement_outcome::AlreadyThere{}}), "AlreadyThere");
  EXPECT_EQ(debug_text(PlacementOutcome{placement_outcome::AwaitingActor{"f", 9}}),
            "AwaitingActor { attestation_id: \"f\", age_ms: 9 }");
  // An empty key list still prints its field with [], which keeps it distinct from Nobody, the
  // variant without fields.
  EXPECT_EQ(debug_text(DataSubject{data_subject::Keys{}}), "Keys { key_ids: [] }");
  EXPECT_EQ(debug_text(DataSubject{data_subject::Nobody{}}), "Nobody");
  EXPECT_EQ(debug_text(RevocationAuthority{revocation_authority::Subjects{{"k1", "k2"}}}),
            "Subjects { key_ids: [\"k1\", \"k2\"] }");
  EXPECT_EQ(debug_text(Audience{audience::SelfOnly{}}), "SelfOnly");
  EXPECT_EQ(debug_text(Audience{audience::Family{"f"}}), "Family { family_key_id: \"f\" }");
  EXPECT_EQ(debug_text(CrossingCustody{crossing_custody::ActorSigned{}}), "ActorSigned");
  EXPECT_EQ(debug_text(KeyGrantAxis{key_grant_axis::Stream{"s", 3, "family", "o"}}),
            "Stream { stream_id: \"s\", epoch: 3, cohort_scope: \"family\", owner_key_id: \"o\" }");
  // A type that wraps a single unnamed value prints it in parentheses, without a field name.
  EXPECT_EQ(debug_text(HashDatabaseId{"pdq"}), "HashDatabaseId(\"pdq\")");
}

TEST(MeshCrossingDebug, EveryCohortScopeAndAQuoteInsideItsKeyId) {
  // Community and Affiliations have the same field, so the variant name alone tells them apart. In
  // the Family row the quote inside the id must come out with a backslash before it.
  const std::vector<std::pair<Audience, std::string>> cases = {
      {audience::SelfOnly{}, "SelfOnly"},
      {audience::Family{"fa\"m"}, "Family { family_key_id: \"fa\\\"m\" }"},
      {audience::Community{"c"}, "Community { community_key_id: \"c\" }"},
      {audience::Affiliations{"c"}, "Affiliations { community_key_id: \"c\" }"},
      {audience::Species{}, "Species"},
      {audience::Biosphere{}, "Biosphere"},
      {audience::Federation{}, "Federation"},
  };
  for (const auto& [scope, text] : cases) EXPECT_EQ(debug_text(scope), text);
}

TEST(MeshCrossingDebug, EmittedHoldingRefusedNestsBothNames) {
  namespace e = transport_destination_emit_outcome;
  // Emitted holds another outcome, and the text shows that outcome's variant, Refused, directly
  // inside the parentheses; the name of the type between them is not printed.
  EXPECT_EQ(debug_text(TransportDestinationEmitOutcome{
                e::Emitted{TransportDestinationApplyOutcome{Refused<std::string>{"stale"}}}}),
            "Emitted(Refused { reason: \"stale\" })");
  EXPECT_EQ(debug_text(TransportDestinationEmitOutcome{e::SkippedStaleEpoch{7}}),
            "SkippedStaleEpoch { stored: 7 }");
  // Deferred shows its reason as a bare quoted string, while SkippedStaleEpoch above names its
  // field as stored.
  EXPECT_EQ(debug_text(TransportDestinationEmitOutcome{e::Deferred{"no link"}}),
            "Deferred(\"no link\")");
  EXPECT_EQ(debug_text(TransportDestinationEmitOutcome{e::Emitted{Inserted{}}}),
            "Emitted(Inserted)");
}

TEST(MeshCrossingDebug, KeyGrantEmissionAndWideningOutcomes) {
  namespace k = key_grant_emit_outcome;
  namespace w = widening_outcome;
  // shown is the finished text, computed as the table is built, while want can be a view because
  // string literals live as long as the program.
  const struct {
    std::string shown;
    std::string_view want;
  } cases[] = {
      {debug_text(KeyGrantEmitOutcome{k::AlreadyCurrent{}}), "AlreadyCurrent"},
      {debug_text(KeyGrantEmitOutcome{k::Emitted{Unchanged{}}}), "Emitted(Unchanged)"},
      {debug_text(KeyGrantEmitOutcome{
           k::Emitted{TransportDestinationApplyOutcome{Refused<std::string>{"a \"b\""}}}}),
       R"(Emitted(Refused { reason: "a \"b\"" }))"},
      {debug_text(KeyGrantEmitOutcome{k::SkippedNoPqc{}}), "SkippedNoPqc"},
      {debug_text(KeyGrantEmitOutcome{k::SkippedRetired{}}), "SkippedRetired"},
      {debug_text(KeyGrantEmitOutcome{k::SkippedStaleEpoch{7}}), "SkippedStaleEpoch { stored: 7 }"},
      {debug_text(KeyGrantEmitOutcome{k::Deferred{"no wrap\n"}}), R"(Deferred("no wrap\n"))"},
      {debug_text(KeyGrantEmitOutcome{k::SkippedStaleEpoch{7}}, true),
       "SkippedStaleEpoch {\n    stored: 7,\n}"},
      {debug_text(WideningOutcome{w::Widened{GroupKind::Community, "c", "m", "steward"}}),
       R"(Widened { scope: Community, group_key_id: "c", member_key_id: "m", role: Some("steward") })"},
      {debug_text(WideningOutcome{w::Widened{GroupKind::Family, "f", "m", std::nullopt}}),
       R"(Widened { scope: Family, group_key_id: "f", member_key_id: "m", role: None })"},
      {debug_text(WideningOutcome{w::Widened{GroupKind::Family, "f", "m", "x"}}, true),
       "Widened {\n    scope: Family,\n    group_key_id: \"f\",\n    member_key_id: \"m\",\n"
       "    role: Some(\n        \"x\",\n    ),\n}"},
      {debug_text(WideningOutcome{w::AlreadyMember{}}), "AlreadyMember"},
      {debug_text(WideningOutcome{w::NotAnAcceptance{}}), "NotAnAcceptance"},
      {debug_text(WideningOutcome{w::NotOurs{}}), "NotOurs"},
  };
  // In the "no wrap" row the input ends in a real newline, and the raw literal expects a backslash
  // and an n, so control characters are escaped. An optional role prints as Some("steward") or
  // None, and in the indented layout Some takes a level of its own.
  for (const auto& c : cases) EXPECT_EQ(c.shown, c.want);
}

TEST(MeshCrossingAudience, CohortScopeWords) {
  // These words are separate from the debug names: SelfOnly becomes "self" and not "selfonly". The
  // id inside an audience plays no part, so Family with "f" gives just "family".
  const struct {
    Audience audience;
    std::string_view word;
  } cases[] = {
      {audience::SelfOnly{}, "self"},          {audience::Family{"f"}, "family"},
      {audience::Community{"c"}, "community"}, {audience::Affiliations{"c"}, "affiliations"},
      {audience::Species{}, "species"},        {audience::Biosphere{}, "biosphere"},
      {audience::Federation{}, "federation"},
  };
  for (const auto& c : cases) EXPECT_EQ(cohort_scope_word(c.audience), c.word);
}

}  // namespace
}  // namespace fenra::records
