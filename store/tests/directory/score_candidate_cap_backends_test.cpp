// The verdict of the scores plane folds at most 4096 candidates on every backend: the newest
// ones, and its trace says when the cap was reached (so that more candidates may exist).
//
// Rows are laid into each store's tables as its write path stores them; on PostgreSQL the many
// copies are cloned from one laid row in a single statement.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/records/scores.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/laid_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using records::Attestation;

template <typename Store>
class ScoreCandidateCap : public DirectoryOnBackends<Store> {
 protected:
  void SetUp() override {
    DirectoryOnBackends<Store>::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    put(this->dir(), admissible("author"));
  }

  // The score by "author", asserted `second` seconds after a fixed origin.
  static Attestation row(std::string id, std::int64_t second) {
    Attestation a;
    a.attestation_id = std::move(id);
    a.attesting_key_id = "author";
    a.attested_key_id = "subj";
    a.attestation_type = "scores";
    a.asserted_at = at("2026-03-01T00:00:00Z");
    a.asserted_at.seconds += second;
    a.attestation_envelope = base::json::parse(R"({"dimension":"trust:x:v1","score":1})");
    a.original_content_hash = "00ff";
    a.scrub_signature_classical = "sig";
    a.scrub_key_id = "author";
    a.scrub_timestamp = a.asserted_at;
    a.persist_row_hash = "h-" + a.attestation_id;
    return a;
  }

  static std::string id_of(int n) {
    std::string digits = std::to_string(n);
    return "r-" + std::string(5 - digits.size(), '0') + digits;
  }

  // Lays the rows numbered `first` to `last`, row n asserted n seconds after the origin; on
  // PostgreSQL they are copies of the laid row `seed`.
  void lay_range(int first, int last) {
    if constexpr (std::is_same_v<Store, PostgresStore>) {
      auto connection = this->store_.scratch->connect();
      const std::string range =
          "generate_series(" + std::to_string(first) + ", " + std::to_string(last) + ") AS n";
      const std::string id = "'r-' || lpad(n::text, 5, '0')";
      const std::string asserted = "a.asserted_at + n * interval '1 second'";
      connection.exec(
          "INSERT INTO fenralens.federation_attestations (attestation_id, attesting_key_id, "
          "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
          "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
          "persist_row_hash, subject_key_ids, cohort_scope, tier, admitted_at) SELECT " +
          id + ", a.attesting_key_id, a.attested_key_id, a.attestation_type, " + asserted +
          ", a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical, "
          "a.scrub_key_id, " +
          asserted + ", 'h-' || " + id +
          ", a.subject_key_ids, a.cohort_scope, a.tier, a.admitted_at FROM "
          "fenralens.federation_attestations a, " +
          range + " WHERE a.attestation_id = 'seed'");
      connection.exec(
          "INSERT INTO fenralens.attestation_subjects (subject_key_id, dimension, asserted_at, "
          "attestation_id, tier, cohort_scope) SELECT s.subject_key_id, s.dimension, "
          "s.asserted_at + n * interval '1 second', " +
          id + ", s.tier, s.cohort_scope FROM fenralens.attestation_subjects s, " + range +
          " WHERE s.attestation_id = 'seed'");
    } else {
      for (int n = first; n <= last; ++n) lay(this->store_, row(id_of(n), n));
    }
  }

  // The candidate ids the verdict's trace lists, and whether it says it was capped.
  std::pair<std::vector<std::string>, bool> traced() const {
    const records::ComposedVerdict verdict = this->dir().resolve_scores({}, "", true, "");
    EXPECT_EQ(verdict.contributor_count, 1u);
    std::vector<std::string> ids;
    if (!verdict.trace) {
      ADD_FAILURE() << "no trace";
      return {ids, false};
    }
    for (const base::json::Value& input : verdict.trace->find("inputs")->as_array()) {
      ids.push_back(input.find("attestation_id")->as_string());
    }
    return {ids, verdict.trace->find("candidates_truncated")->as_bool()};
  }
};
TYPED_TEST_SUITE(ScoreCandidateCap, AllBackends);

TYPED_TEST(ScoreCandidateCap, TheNewest4096AreFoldedAndTheTraceSaysSo) {
  static_assert(federation::scores::kCandidateLimit == 4096);
  lay(this->store_, this->row("seed", 0));
  this->lay_range(1, 4094);
  auto [ids, truncated] = this->traced();
  EXPECT_EQ(ids.size(), 4095u);
  EXPECT_FALSE(truncated);

  // Exactly at the cap: every row is folded, and more may exist.
  this->lay_range(4095, 4095);
  std::tie(ids, truncated) = this->traced();
  EXPECT_EQ(ids.size(), 4096u);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(ids.back(), "seed");

  // Beyond it: the oldest falls out, the newest leads.
  this->lay_range(4096, 4097);
  std::tie(ids, truncated) = this->traced();
  ASSERT_EQ(ids.size(), 4096u);
  EXPECT_TRUE(truncated);
  EXPECT_EQ(ids.front(), this->id_of(4097));
  EXPECT_EQ(ids.back(), this->id_of(2));
}

}  // namespace
}  // namespace fenra::store::test
