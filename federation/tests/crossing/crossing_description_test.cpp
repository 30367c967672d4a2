// The truthful description of a row, the record of a crossing, the dimension classes and the
// cohort readers the crossing shares with every backend.

#include "crossing/crossing_description.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "federation/tests/crossing/crossing_test_support.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::federation::crossing {
namespace {

using records::FederationError;
using records::InformationType;
using namespace testing;

// The row differs from the default local row in dimension, delivery mode, subjects, expiry and
// stored hash, so a description field filled from a default instead of from the row would show up
// here.
TEST(CrossingDescription, DescribeStatesWhatTheRowCarries) {
  const Signer actor("k-actor", 1);
  records::Attestation row = local_row(
      actor, "a-1",
      base::json::parse(R"({"delivery_mode":"mandatory","dimension":"scores:x:v1","n":1})"));
  row.subject_key_ids = {"k2", "k1"};
  row.original_content_hash = "";  // described by the hash of the canonical envelope
  // With an expiry set, the lifecycle comparison below covers both ends: the start comes from
  // `asserted_at`, the end from `expires_at`.
  row.expires_at = base::parse_rfc3339("2027-01-01T00:00:00Z");

  // Audience and basis are the caller's statement and are passed through. The row's own
  // `cohort_scope` is "federation" here, yet `recipient_see` must come out as Community c-1.
  const records::ContextualIntegrity d = describe(row, records::audience::Community{"c-1"},
                                                  records::crossing_basis::ConsentGrant{"g-1"});
  EXPECT_EQ(d.sender, "k-actor");
  EXPECT_EQ(d.data_subject, records::DataSubject(records::data_subject::Keys{{"k2", "k1"}}));
  // The subjects named by the row are also the ones who may revoke it. A row without subjects
  // falls to the producer instead, as `truthful` spells out.
  EXPECT_EQ(d.recipient_revoke,
            records::RevocationAuthority(records::revocation_authority::Subjects{{"k2", "k1"}}));
  EXPECT_EQ(d.recipient_see, records::Audience(records::audience::Community{"c-1"}));
  // Read from the `delivery_mode` member of the envelope; a row without that member is described
  // as BestEffort.
  EXPECT_EQ(d.recipient_receive, records::ReceiveMode::Mandatory);
  EXPECT_EQ(d.information_type, InformationType::Scores);
  EXPECT_EQ(d.transmission_principle,
            records::CrossingBasis(records::crossing_basis::ConsentGrant{"g-1"}));
  EXPECT_EQ(d.temporal_lifecycle, (records::Lifecycle{row.asserted_at, row.expires_at}));
  // The stored hash was emptied above, so this passes only if the content reference is computed
  // from the envelope itself.
  EXPECT_EQ(d.content, records::ContentRef(records::content_ref::Sha256Hex{
                           canonical_hash(row.attestation_envelope)}));

  // A `dimension` of the wrong JSON type is treated like a missing one: the number 5 gives the
  // same "carries no `dimension`" error, which names the row by its id.
  row.attestation_envelope = base::json::parse(R"({"dimension":5})");
  const FederationError error = error_of([&] {
    describe(row, records::audience::Federation{}, records::crossing_basis::ProducerAuthority{});
  });
  EXPECT_EQ(error.detail(), "crossing::describe: attestation a-1 carries no `dimension`");
}

// `truthful` builds its answer by hand in the test support, without calling `describe`, so the two
// check each other. The default row has no subjects and no `delivery_mode`, which exercises the
// Nobody, ProducerOnly and BestEffort outcomes that the test above does not reach.
TEST(CrossingDescription, DescribingAndCheckingAgreeOnEveryRowTheyCanRead) {
  const Signer actor("k-actor", 1);
  const records::Attestation row = local_row(actor, "a-1");
  EXPECT_EQ(
      describe(row, records::audience::Federation{}, records::crossing_basis::ProducerAuthority{}),
      truthful(row));
}

// The age is signed and counted from `asserted_at`, 10:00:00: a crossing at 09:59:58.5 has age
// -1500 ms, not zero and not an error.
TEST(CrossingDescription, MeshCrossingOfReadsTheRowsAudienceAndAge) {
  const Signer actor("k-actor", 1);
  records::Attestation row = local_row(actor, "a-1");
  const base::Instant at = base::parse_rfc3339("2026-03-01T09:59:58.5Z");  // before asserted_at

  records::MeshCrossing crossing = mesh_crossing_of(row, {}, at);
  EXPECT_EQ(crossing.audience, records::Audience(records::audience::Federation{}));
  EXPECT_TRUE(crossing.replicates.discoverable);
  EXPECT_EQ(crossing.age_at_crossing_ms, -1500);

  // The envelope names both c-1 as community and f-1 as family. The expected audience is the
  // narrowest one, SelfOnly, rather than a guess at c-1, and the row is not discoverable.
  row.cohort_scope = "community";
  row.attestation_envelope =
      base::json::parse(R"({"community_id":"c-1","dimension":"trace:x:v1","family_key_id":"f-1"})");
  crossing = mesh_crossing_of(row, {}, at);
  EXPECT_EQ(crossing.audience, records::Audience(records::audience::SelfOnly{}));
  EXPECT_FALSE(crossing.replicates.discoverable);

  // With a single target the scope resolves to that family. It stays undiscoverable, unlike the
  // federation row at the start.
  row.cohort_scope = "family";
  row.attestation_envelope = base::json::parse(R"({"family_key_id":"f-1"})");
  // This is 1999.9 ms after `asserted_at`, and the expected age is 1999: the fraction of a
  // millisecond is cut off, not rounded up to 2000.
  crossing = mesh_crossing_of(row, {}, base::parse_rfc3339("2026-03-01T10:00:01.9999Z"));
  EXPECT_EQ(crossing.audience, records::Audience(records::audience::Family{"f-1"}));
  EXPECT_FALSE(crossing.replicates.discoverable);
  EXPECT_EQ(crossing.age_at_crossing_ms, 1999);
}

// The colon is part of a prefix, so "trace:x" is Trace but "trace_summary:x" is not. A bare prefix
// such as "consent:" does not qualify, and under "system:" the full hash_continuity name counts
// while its sibling does not. Whatever fits no class, the empty string included, yields Unknown
// instead of an error.
TEST(CrossingDescription, DimensionClasses) {
  const std::vector<std::pair<std::string, InformationType>> cases = {
      {"consent:replication:v1", InformationType::Consent},
      {"consent:", InformationType::Unknown},
      {"trace:x", InformationType::Trace},
      {"trace_summary:x", InformationType::Unknown},
      {"transport:latency", InformationType::SubstrateHealth},
      {"system:audit_chain:hash_continuity", InformationType::SubstrateHealth},
      {"system:audit_chain:other", InformationType::Unknown},
      {"provenance:build_manifest:v1", InformationType::ProvenanceBuildManifest},
      {"provenance:other", InformationType::Unknown},
      {"session:claim", InformationType::SessionClaim},
      {"duty:x", InformationType::Duty},
      {"", InformationType::Unknown},
  };
  for (const auto& [dimension, type] : cases) {
    EXPECT_EQ(attestation_type_class(dimension), type) << dimension;
  }
}

TEST(CrossingFields, CohortTargetsAndScopes) {
  // Copies the name into an owned string before `parsed` is destroyed, so the result stays valid
  // even if the reader hands back a view into the document.
  auto target = [](const char* payload) -> std::optional<std::string> {
    const base::json::Value parsed = base::json::parse(payload);
    const auto named = cohort_target_of_payload(parsed);
    return named ? std::optional<std::string>(*named) : std::nullopt;
  };
  // Two aliases may both be present as long as they carry the same value.
  EXPECT_EQ(target(R"({"community_id":"c1","family_key_id":"c1"})"), "c1");
  // An empty string counts as not given, and so does the number 5 in the next case: the search
  // moves on to the next alias instead of stopping or failing.
  EXPECT_EQ(target(R"({"community_id":"","community_key_id":"c2"})"), "c2");
  EXPECT_EQ(target(R"({"community_id":5,"cohort_key_id":"c3"})"), "c3");
  EXPECT_EQ(target(R"(["c1"])"), std::nullopt);
  // Two non-empty values that differ are refused rather than settled by precedence; the text
  // quotes both members with their values.
  EXPECT_EQ(error_of([&] { target(R"({"community_id":"a","community_key_id":"b"})"); }).detail(),
            "cohort target aliases disagree: community_id=\"a\" but community_key_id=\"b\" "
            "\u2014 a row names ONE cohort; refusing the split-brain (membership would be proven "
            "for one id while consumers key on the other; PR #759 review)");

  // What matters for a scope that needs a target is that one was passed, not that it is non-empty:
  // "" is accepted for family, while `std::nullopt` is refused for affiliations below.
  EXPECT_EQ(parse_cohort_scope_with_target("family", ""),
            records::Audience(records::audience::Family{""}));
  // Species has no target, so the "t" passed with it is dropped without complaint.
  EXPECT_EQ(parse_cohort_scope_with_target("species", "t"),
            records::Audience(records::audience::Species{}));
  // Scope names are compared with case, so "Self" is refused.
  EXPECT_EQ(error_of([] { parse_cohort_scope_with_target("Self", std::nullopt); }).detail(),
            "\"Self\" is not a cohort_scope");
  EXPECT_EQ(
      error_of([] { parse_cohort_scope_with_target("affiliations", std::nullopt); }).detail(),
      "audience \"affiliations\" names no community_key_id \u2014 a cohort placement is a "
      "membership claim about ONE cohort (AV-45), so the row must carry its `community_key_id`");

  // An empty list matches nothing. That differs from a list holding the empty string, which lets
  // any well-formed dimension through.
  EXPECT_FALSE(dimension_matches_families({}, "trace:x"));
  EXPECT_FALSE(dimension_matches_families({"trace:"}, "trace_summary:sample:v1"));
  EXPECT_TRUE(dimension_matches_families({"scores:", "trace:"}, "trace:sample:v1"));
  // A matching prefix does not cover a dimension the namespace grammar refuses as given; the
  // empty family is a prefix of everything, so the grammar alone decides.
  EXPECT_FALSE(dimension_matches_families({"trace:"}, "trace:sample:v1 "));
  EXPECT_FALSE(dimension_matches_families({"trace:"}, "trace:Sample:v1"));
  EXPECT_TRUE(dimension_matches_families({""}, "trace:sample:v1"));
  EXPECT_FALSE(dimension_matches_families({""}, "Trace:sample:v1"));
  // Digits past the millisecond are dropped: .999999999 becomes .999 and does not carry into
  // second 46. A whole second still prints three digits, which keeps the text at one width.
  EXPECT_EQ(rfc3339_millis(base::parse_rfc3339("2026-05-01T12:30:45.999999999Z")),
            "2026-05-01T12:30:45.999Z");
  EXPECT_EQ(rfc3339_millis(base::parse_rfc3339("2026-05-01T12:30:45Z")),
            "2026-05-01T12:30:45.000Z");
}

// Absent is legal, but an explicit null is not. A payload that is an array has no members, so it
// passes as absent.
TEST(CrossingFields, DeliveryModeVocabulary) {
  for (const char* accepted : {R"({})", R"({"delivery_mode":"mandatory"})", R"([1])"}) {
    EXPECT_NO_THROW(check_delivery_mode(base::json::parse(accepted))) << accepted;
  }
  // The second element is the offending value as JSON text, the form in which the message shows
  // it: strings keep their quotes, null and numbers stand bare.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"delivery_mode":"Mandatory"})", "\"Mandatory\""},
      {R"({"delivery_mode":null})", "null"},
      {R"({"delivery_mode":3})", "3"},
  };
  for (const auto& [payload, shown] : refused) {
    EXPECT_EQ(error_of([&] { check_delivery_mode(base::json::parse(payload)); }).detail(),
              std::string("delivery_mode ") + shown +
                  " is not in the ratified vocabulary (legal: absent, or one of [\"mandatory\"]) "
                  "\u2014 an unknown value would be silently demoted to may-drop BestEffort at "
                  "delivery (FenraEdge#428); refused at the wire instead")
        << payload;
  }
}

TEST(CrossingFields, OnlyStripFieldRestrictionsBecomeStripOperations) {
  const std::vector<records::RestrictionOp> restrictions = {
      records::RecipientCapability{"cap"}, records::StripField{"/a"}, records::StripField{"/b/*"}};
  EXPECT_EQ(strip_ops_of_restrictions(restrictions),
            (std::vector<records::StripField>{{"/a"}, {"/b/*"}}));
  EXPECT_TRUE(strip_ops_of_restrictions({records::RecipientCapability{"cap"}}).empty());
}

}  // namespace
}  // namespace fenra::federation::crossing
