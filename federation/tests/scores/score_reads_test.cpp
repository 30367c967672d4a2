// The scores fold and the read audit: bands under both policies from the contributors each
// attester's own retractions leave standing, the counts, the head's age, the trace, and the
// audit record's filter texts.

#include "fenra/federation/scores/score_reads.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::federation::scores {
namespace {

using records::Attestation;
using records::VerdictBand;

// One hour after the midnight that score() counts from, so a row asserted at second s has an age
// of 3600 - s seconds.
const base::Instant kNow = base::parse_rfc3339("2026-03-01T01:00:00Z");

// A scores row by `attester` asserted `second` seconds after midnight.
Attestation score(std::string id, std::string attester, std::int64_t second,
                  std::string envelope, std::optional<double> weight = std::nullopt) {
  // Shared base of the two builders below. The envelope must be valid JSON text, and a weight left
  // out stays unset, which the fold can tell apart from a weight of 0.
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = std::move(attester);
  a.attestation_type = "scores";
  a.asserted_at = base::parse_rfc3339("2026-03-01T00:00:00Z");
  // The offset is added to the parsed instant instead of being written into the time text, so it
  // may pass a minute, an hour or kNow itself: 7200 gives 02:00:00, an hour after kNow.
  a.asserted_at.seconds += second;
  a.attestation_envelope = base::json::parse(envelope);
  a.weight = weight;
  return a;
}
Attestation scored(std::string id, std::string attester, double value, std::int64_t second = 0,
                   std::string dimension = "trust:x") {
  // The envelope is joined from text without escaping, so a dimension passed here must not hold
  // quotes or backslashes. It carries no confidence, and the trace test below shows such a row
  // counted with confidence 1.
  return score(std::move(id), std::move(attester), second,
               R"({"dimension":")" + dimension + R"(","score":)" +
                   base::json::write_compact(base::json::Value(value)) + "}");
}
Attestation retraction(std::string id, std::string attester, std::string type,
                       const std::string& target, std::int64_t second = 100) {
  // The retracted row is named by the envelope's references_attestation_id, while the retracting
  // key is the row's own attester. The default second 100 puts the statement after the small
  // offsets most rows here use.
  Attestation a = score(std::move(id), std::move(attester), second,
                        R"({"references_attestation_id":")" + target + "\"}");
  // score() has already set the type to scores, so it must be overwritten after the call. Passing
  // scores or vouches here gives a row that refers to another one but retracts nothing.
  a.attestation_type = std::move(type);
  return a;
}

// One fold over candidates with no retractions. The contributors are counted by attester, and
// witness_diversity rows count among them.
struct BandCase {
  std::string name;
  std::vector<Attestation> candidates;
  std::string policy;
  VerdictBand band;
  std::uint32_t contributors;
  std::uint32_t contradictions;
};

TEST(ScoreFold, BandsFollowTheAggregateContradictionsAndWitnesses) {
  // The signed mean is traced like this. Scores 1, 1 and -1 average 0.333, which passes 0.33, yet
  // the negative row against a positive mean makes the band Contested. Scores 0.9, 0.8 and 0.7
  // average 0.8 and stay Supported without a witness; a witness row scoring 1 joins the mean,
  // giving 3.4 / 4 = 0.85 and WellEstablished. A witness scoring 0 gives 2.4 / 4 = 0.6 and
  // Supported. With one score and one witness the mean is 0.95, but two contributors are too few
  // for the top band.
  const std::vector<BandCase> cases = {
      {"nobody", {}, "", VerdictBand::InsufficientWitnesses, 0, 0},
      {"other types only", {retraction("x", "a", "vouches", "y")}, "",
       VerdictBand::InsufficientWitnesses, 0, 0},
      {"1 1 -1 is contested",
       {scored("a", "A", 1), scored("b", "B", 1), scored("c", "C", -1)}, "signed-mean",
       VerdictBand::Contested, 3, 1},
      {"witnessed and strong",
       {scored("a", "A", 0.9), scored("b", "B", 0.8), scored("c", "C", 0.7),
        scored("w", "W", 1, 0, "witness_diversity:x")},
       "", VerdictBand::WellEstablished, 4, 0},
      {"witness scoring 0",
       {scored("a", "A", 0.9), scored("b", "B", 0.8), scored("c", "C", 0.7),
        scored("w", "W", 0, 0, "witness_diversity:x")},
       "", VerdictBand::Supported, 4, 0},
      {"no witness row", {scored("a", "A", 0.9), scored("b", "B", 0.8), scored("c", "C", 0.7)},
       "", VerdictBand::Supported, 3, 0},
      {"two contributors", {scored("a", "A", 0.9), scored("w", "W", 1, 0, "witness_diversity:x")},
       "", VerdictBand::Supported, 2, 0},
      {"exactly 0.33", {scored("a", "A", 0.33)}, "", VerdictBand::Supported, 1, 0},
      {"just below 0.33", {scored("a", "A", 0.3299)}, "", VerdictBand::Weak, 1, 0},
      {"zero is weak, never a contradiction", {scored("a", "A", 0), scored("b", "B", 0)}, "x",
       VerdictBand::Weak, 2, 0},
      {"negative mean", {scored("a", "A", -0.5)}, "", VerdictBand::Refuted, 1, 0},
      {"row weight 0 beats confidence",
       {score("a", "A", 0, R"({"score":1,"confidence":0.9})", 0.0), scored("b", "B", -0.2)}, "",
       VerdictBand::Refuted, 2, 0},
      {"boolean all ones", {scored("a", "A", 1), scored("b", "B", 1)}, "boolean-min",
       VerdictBand::Supported, 2, 0},
      {"boolean witnessed",
       {scored("a", "A", 1), scored("b", "B", 1), scored("w", "W", 1, 0, "witness_diversity:x")},
       "vr-4.4.2-boolean-min", VerdictBand::WellEstablished, 3, 0},
      {"boolean one zero", {scored("a", "A", 1, 5), scored("b", "B", 0)}, "boolean-via-score",
       VerdictBand::Contested, 2, 1},
      {"boolean zero head", {scored("a", "A", 1), scored("b", "B", 0, 5)}, "boolean-min",
       VerdictBand::Contested, 2, 1},
      {"boolean all zero", {scored("a", "A", 0), scored("b", "B", 0)}, "boolean-min",
       VerdictBand::Refuted, 2, 0},
  };
  // In the weight case, A's weight of 0 leaves -0.2 as the mean, so the band is Refuted, though A
  // still counts as a contributor. Had its confidence of 0.9 been used, the mean would be (0.9 -
  // 0.2) / 1.9 = 0.37, a positive value with B against it. The two mixed boolean cases swap which
  // row is newer, to show that the result does not depend on the head's value.
  for (const BandCase& c : cases) {
    SCOPED_TRACE(c.name);
    const records::ComposedVerdict v = resolve_scores(c.candidates, {}, c.policy, false, kNow);
    EXPECT_EQ(v.band, c.band);
    EXPECT_EQ(v.contributor_count, c.contributors);
    EXPECT_EQ(v.open_contradictions, c.contradictions);
    // The fourth argument asked for no trace, so the verdict must leave it unset rather than
    // empty.
    EXPECT_EQ(v.trace, std::nullopt);
    // Three spellings select the boolean fold, and the verdict reports one full name for them. The
    // other texts in the table, the empty one and the unknown x included, are folded and reported
    // as the signed mean.
    const bool boolean = c.policy == "boolean-min" || c.policy == "boolean-via-score" ||
                         c.policy == "vr-4.4.2-boolean-min";
    EXPECT_EQ(v.policy_applied, boolean ? "vr-4.4.2-boolean-min" : "vr-4.4.2-signed-mean");
    // Without a contributor there is no head, so the age is absent, not zero. Zero has a meaning
    // of its own: a head at or after the present instant.
    EXPECT_EQ(v.age_of_head.has_value(), c.contributors > 0);
  }
}

// Retractions are applied before each attester's head is chosen. If a2 still stood, A would speak
// with -1 and the mean would be (-1 + 0.5) / 2 = -0.25, a Refuted band. With a2 recanted, A falls
// back to a1 and the mean is positive.
TEST(ScoreFold, OnlyTheAttestersOwnRetractionRemovesAStatementAndTheStrongestGoverns) {
  const std::vector<Attestation> rows = {scored("a2", "A", -1, 20), scored("b", "B", 0.5, 15),
                                         scored("a1", "A", 0.9, 10)};
  // A withdraws its newer row: its older one stands; a withdrawal of b by another key does not
  // count; a supersedes and a recants of a2 by A are folded to recanted.
  const records::ComposedVerdict v = resolve_scores(
      rows,
      {retraction("w", "A", "withdraws", "a2"), retraction("s", "A", "supersedes", "a2"),
       retraction("r", "A", "recants", "a2"), retraction("x", "Z", "withdraws", "b")},
      "", true, kNow);
  EXPECT_EQ(v.contributor_count, 2u);
  EXPECT_EQ(v.band, VerdictBand::Supported);  // (0.9 + 0.5) / 2
  // The trace is dereferenced next, so the test has to stop here if it is missing.
  ASSERT_TRUE(v.trace.has_value());
  // The exact text fixes the member names, their sorted order and the number format. The recanted
  // a2 stays listed with its state but is no head, so a reader can see why it did not count. The
  // is_head mark is set per attester, which is why both b and a1 carry it, while the age is taken
  // from b, the newer of the two.
  EXPECT_EQ(base::json::write_compact(*v.trace),
            R"({"aggregate":0.7,"candidates_truncated":false,"contributor_count":2,"inputs":[)"
            R"({"asserted_at":"2026-03-01T00:00:20+00:00","attestation_id":"a2","attester":"A",)"
            R"("confidence":1,"epistemic_mode":null,"is_head":false,"lifecycle_state":"recanted",)"
            R"("score":-1},)"
            R"({"asserted_at":"2026-03-01T00:00:15+00:00","attestation_id":"b","attester":"B",)"
            R"("confidence":1,"epistemic_mode":null,"is_head":true,"lifecycle_state":"live",)"
            R"("score":0.5},)"
            R"({"asserted_at":"2026-03-01T00:00:10+00:00","attestation_id":"a1","attester":"A",)"
            R"("confidence":1,"epistemic_mode":null,"is_head":true,"lifecycle_state":"live",)"
            R"("score":0.9}],"polarity":"signed_mean","policy":"vr-4.4.2-signed-mean"})");
  // The head is b, asserted 15 s after midnight.
  EXPECT_EQ(v.age_of_head, (records::Duration{3600 - 15, 0}));
}

TEST(ScoreFold, RetractionRankIsTheOwnAttestersGoverningStatement) {
  // The statements on a1 come strongest first and those on a3 likewise, and x comes from a key
  // that does not own b. The last two rows have the type scores: n refers to a4, and none has an
  // envelope whose kind says withdraws. The row's attestation_type decides, not what the envelope
  // claims.
  const RetractionIndex index = retraction_index(
      {retraction("w", "A", "withdraws", "a1"), retraction("s", "A", "supersedes", "a1"),
       retraction("s2", "A", "supersedes", "a2"), retraction("r", "A", "recants", "a3"),
       retraction("w3", "A", "withdraws", "a3"), retraction("x", "Z", "recants", "b"),
       retraction("n", "A", "scores", "a4"), score("none", "A", 0, R"({"kind":"withdraws"})")});
  struct Case {
    std::string id;
    std::string attester;
    // Ranks grow with strength: 0 for no retraction, 1 for supersedes, 2 for withdraws and 3 for
    // recants.
    int rank;
  };
  const Case cases[] = {
      {"a1", "A", 2},  // withdraws outranks supersedes
      {"a2", "A", 1},
      {"a3", "A", 3},  // recants outranks withdraws
      {"b", "B", 0},   // retracted only by another attester
      {"a4", "A", 0},  // a row of another type retracts nothing
      {"a5", "A", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The looked-up row is built afresh and is not part of the index, so its id and attester are
    // what tie it to a retraction. The score of 0.5 plays no part.
    EXPECT_EQ(retraction_rank_of(index, scored(c.id, c.attester, 0.5)), c.rank);
  }
}

// In the last check the retracted row scores 0.2, which would give Weak, and the older one 0.9, so
// a Supported band proves the fallback.
TEST(ScoreFold, EdgesOfTheHeadTheTraceAndTruncation) {
  // A head in the future has age zero; an empty boolean fold traces a null aggregate.
  const records::ComposedVerdict future =
      resolve_scores({scored("a", "A", 1, 7200)}, {}, "", false, kNow);
  // The head is at 02:00:00 and the present at 01:00:00. The difference of -3600 seconds is held
  // at zero instead of being reported as a negative age.
  EXPECT_EQ(future.age_of_head, (records::Duration{0, 0}));
  const records::ComposedVerdict none = resolve_scores({}, {}, "boolean-min", true, kNow);
  EXPECT_TRUE(none.trace->find("aggregate")->is_null());
  // The signed mean of nothing is written as 0, unlike the null of the boolean fold, so consumers
  // of the trace must expect both. Comparing the number's text also rules out 0.0.
  EXPECT_EQ(resolve_scores({}, {}, "", true, kNow).trace->find("aggregate")->as_number().text,
            "0");
  std::vector<Attestation> many;
  // All 4095 rows belong to A, one below the count at which the trace reports truncation. One more
  // row makes 4096 and turns the flag on, even though no row was dropped in this test. The flag
  // depends on the number of candidates, not of contributors, of which there are two.
  for (int i = 0; i < 4095; ++i) many.push_back(scored("r" + std::to_string(i), "A", 0.5, i));
  EXPECT_FALSE(resolve_scores(many, {}, "", true, kNow).trace->find("candidates_truncated")->as_bool());
  many.push_back(scored("last", "B", 0.5));
  const records::ComposedVerdict full = resolve_scores(many, {}, "", true, kNow);
  EXPECT_TRUE(full.trace->find("candidates_truncated")->as_bool());
  EXPECT_EQ(full.contributor_count, 2u);
  // A retracted newer row leaves the older one standing as the head of its attester.
  EXPECT_EQ(resolve_scores({scored("new", "A", 0.2, 9), scored("old", "A", 0.9, 1)},
                           {retraction("w", "A", "withdraws", "new")}, "", false, kNow)
                .band,
            VerdictBand::Supported);
}

TEST(ScoreAudit, TheRecordNamesTheCallerAndTheFilterSortedWithoutRepeats) {
  records::AttestationFilter filter;
  filter.attested_key_id = "b";
  filter.attested_key_ids = {"c", "a", "b"};
  filter.dimension_prefixes = {"z:", "a:", "z:"};
  // A floor of 0.0 is a supplied value. The audit must report that a floor was present, so testing
  // its value instead of its presence would give false here.
  filter.confidence_floor = 0.0;
  // The single key b is merged with the list c, a, b, then sorted and stripped of repeats, so
  // equal filters give equal audit texts whatever order the caller used. A part without a value is
  // written as a dash.
  EXPECT_EQ(subject_filter_text(filter), "subject=-;attested=a,b,c");
  EXPECT_EQ(dimension_filter_text(filter), "exact=-;prefixes=a:,z:");
  EXPECT_EQ(subject_filter_text({}), "subject=-;attested=-");
  EXPECT_EQ(dimension_filter_text({}), "exact=-;prefixes=-");

  // The capture has to exist before the reads are audited, or their events would not be collected.
  base::log::Capture capture;
  // A caller made of blanks alone is recorded as unauthenticated. The second caller has blanks
  // around a real character and is recorded untrimmed, exactly as it was given.
  audit_scores_read(ReadSite::resolve, " \t", {});
  audit_scores_read(ReadSite::list, " k ", filter);
  const std::vector<base::log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "fenra_persist_scores_read");
  EXPECT_EQ(events[0].message, "scores-plane read");
  // A missing field gives the marker text, so it cannot be mistaken for a field that is present
  // without a value, which gives an empty string. The marker is wrapped in std::string because all
  // returns of a lambda must deduce the same type.
  const auto field = [](const base::log::Event& e, std::string_view name) {
    for (const base::log::EventField& f : e.fields) {
      if (f.name == name) return f.value.value_or("");
    }
    return std::string("<none>");
  };
  EXPECT_EQ(field(events[0], "site"), "resolve_scores");
  EXPECT_EQ(field(events[0], "caller_key_id"), "unauthenticated");
  EXPECT_EQ(field(events[0], "confidence_floor_supplied"), "false");
  EXPECT_EQ(field(events[1], "site"), "list_scores");
  EXPECT_EQ(field(events[1], "caller_key_id"), " k ");
  EXPECT_EQ(field(events[1], "confidence_floor_supplied"), "true");
  // The time of the read is taken from the clock and changes with each run, so just its UTC offset
  // is compared.
  EXPECT_THAT(field(events[1], "at"), ::testing::EndsWith("+00:00"));
}

}  // namespace
}  // namespace fenra::federation::scores
