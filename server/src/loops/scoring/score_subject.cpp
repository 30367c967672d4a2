/*
 * Scores one subject from its trace summaries and, when the gates allow, emits the result as an
 * attestation. The score is computed first, from memory alone; then come the refusal of the node's
 * own key, the consent check, the read of capacity rows already held, and the comparison that can
 * end the run as unchanged. A stage that fails returns its own outcome at once, so emission is
 * reached only after the earlier stages have passed. Directory calls and the emission run inside
 * try blocks that turn a std::exception into outcome text.
 */
#include "loops/scoring/score_subject.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <set>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/envelope_core.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "node/key_standing/key_standing.hpp"
#include "loops/scoring/n_eff.hpp"

namespace fenra::server::loops::scoring {

namespace json = base::json;

namespace {

// Weights closer than this count as the same score; for scores from 0 to 1 it forgives only
// rounding in the last bits.
constexpr double kSameScore = std::numeric_limits<double>::epsilon();  // 2^-52

// JSON has no form for NaN or infinity, so they are written as null.
json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

// RFC 3339 with "+00:00" in place of the writer's "Z".
std::string offset_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  if (!text.empty() && text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

// The read below filters only on the "capacity:" prefix, so rows of other capacity dimensions can
// come back; this exact match drops them.
bool carries_capacity_dimension(const records::Attestation& row) {
  if (!row.attestation_envelope.is_object()) return false;
  const json::Value* dimension = row.attestation_envelope.find("dimension");
  return dimension != nullptr && dimension->is_string() &&
         dimension->as_string() == kCapacityDimension;
}

}  // namespace

std::string_view stance_name(records::ConsentStance stance) noexcept {
  switch (stance) {
    case records::ConsentStance::Granted:
      return "Granted";
    case records::ConsentStance::Revoked:
      return "Revoked";
    case records::ConsentStance::Expired:
      return "Expired";
    case records::ConsentStance::Unspecified:
      return "Unspecified";
  }
  // Reached only by a value outside the listed enumerators; without a default label the compiler
  // can warn when a stance is added.
  return "Unspecified";
}

// The summary pointers are dereferenced unchecked, so none may be null.
ScoringOutcome score_subject(const engine::EngineServices& services, std::string_view attester,
                             std::string_view subject,
                             const std::vector<const store::read_query::TraceSummary*>& summaries,
                             const ScorerParams& params) {
  std::vector<FeatureRow> rows;
  for (const store::read_query::TraceSummary* summary : summaries) {
    FeatureRow row = feature_row(*summary);
    if (usable(row)) rows.push_back(row);
  }
  if (rows.empty()) return outcome::EmptyMatrix{};
  const Dimensionality dims = effective_dimensionality(rows);
  const double score =
      n_eff_gate(dims.n_eff_pr, dims.sample_size, params.sample_gate, params.target_n_eff);
  // Comes before any directory read, but a subject without usable rows has already left as
  // EmptyMatrix, own key or not.
  if (attester == subject) {
    return outcome::Failed{"capacity attestation violates MRG \u00a77.5 anti-Goodhart"};
  }
  // One instant serves consent, expiry, revocation and bucket alike, so a boundary crossed during
  // the run cannot make them disagree.
  const base::Instant now = base::Instant::now();
  const federation::FederationDirectory& directory = *services.directory;

  records::ConsentStance stance;
  try {
    stance = directory.resolve_scoped_consent(attester, subject, "analyze", std::nullopt, now);
  } catch (const std::exception& e) {
    return outcome::ConsentUnreadable{e.what()};
  }
  if (stance != records::ConsentStance::Granted) return outcome::NotConsented{stance};

  records::AttestationFilter filter;
  filter.attested_key_id = std::string(subject);
  filter.attestation_type = "scores";
  filter.dimension_prefixes = {"capacity:"};
  std::vector<records::Attestation> read;
  try {
    read = directory.list_scores(filter, std::nullopt, 512, attester).items;
  } catch (const std::exception& e) {
    return outcome::StandingUnreadable{std::string("list_attestations(capacity): ") + e.what()};
  }
  std::vector<records::Attestation> standing;
  for (records::Attestation& row : read) {
    if (!carries_capacity_dimension(row)) continue;
    // A row without an expiry stands; one expiring exactly at `now` does not.
    if (row.expires_at && !(*row.expires_at > now)) continue;
    // Moving takes the row's contents but leaves the size of `read`, which standing_stopped needs
    // later.
    standing.push_back(std::move(row));
  }
  if (!standing.empty()) {
    const std::set<std::string> attesters = node::key_standing::attester_key_ids(standing);
    std::map<std::string, std::vector<records::Revocation>> revocations;
    try {
      revocations = node::key_standing::load_author_revocations(directory, attesters);
    } catch (const std::exception& e) {
      return outcome::StandingUnreadable{std::string("revocations_for(attesters): ") + e.what()};
    }
    std::erase_if(standing, [&](const records::Attestation& row) {
      // operator[] adds an empty list for an attester that has no entry, and an empty list keeps
      // the row.
      const std::vector<records::Revocation>& held = revocations[row.attesting_key_id];
      if (held.empty()) return false;
      // The row is judged at its signed time, with latest_instant() standing in when there is
      // none.
      const node::key_standing::StandingVerdict verdict = node::key_standing::statement_key_standing(
          row.attesting_key_id, held.front().revoked_key_sha256_ed25519_raw, held,
          node::key_standing::signed_asserted_at(row).value_or(node::key_standing::latest_instant()), now);
      if (verdict.standing == 0) return false;
      node::key_standing::log_revoked_after_refusal("scorer", row, verdict);
      return true;
    });
  }
  std::string label = "never_scored";
  std::optional<std::uint64_t> stopped;
  if (!standing.empty()) {
    label = "standing";
  } else if (!read.empty()) {
    label = "none_standing";
    stopped = read.size();
  }

  // Two passes are needed: the oldest row with this score sets the bucket width, and only then is
  // the bucket's start known. If the score has stood 7 hours, buckets are 6 hours wide, and a
  // matching row asserted at or after the current bucket's start stops re-authoring. If the newest
  // match is older than that, a fresh row is written.
  std::optional<base::Instant> earliest;
  for (const records::Attestation& row : standing) {
    if (row.weight && std::fabs(*row.weight - score) < kSameScore) {
      if (!earliest || row.asserted_at < *earliest) earliest = row.asserted_at;
    }
  }
  const CoalescingBucket bucket = coalescing_bucket(earliest, now);
  std::optional<base::Instant> standing_since;
  for (const records::Attestation& row : standing) {
    if (row.weight && std::fabs(*row.weight - score) < kSameScore &&
        row.asserted_at >= bucket.start) {
      if (!standing_since || row.asserted_at > *standing_since) standing_since = row.asserted_at;
    }
  }
  if (standing_since) {
    base::log::debug(kScorerTarget,
                     "capacity unchanged within the coalescing bucket \u2014 not re-authoring",
                     {{"attested", subject},
                      {"score", std::to_string(score)},
                      {"bucket_secs", bucket.bucket_secs},
                      {"standing_since", base::format_rfc3339(*standing_since)}});
    return outcome::Unchanged{*standing_since, bucket.bucket_secs};
  }

  json::Object envelope;  // ascending member names
  // Uses the bucket's start and not `now`, so runs within one bucket state the same time.
  envelope.push_back("asserted_at", json::Value(offset_text(bucket.start)));
  envelope.push_back("attestation_type", json::Value("scores"));
  envelope.push_back("attested_key_id", json::Value(subject));
  envelope.push_back("attesting_key_id", json::Value(attester));
  envelope.push_back("cohort_scope", json::Value("federation"));
  envelope.push_back("dimension", json::Value(kCapacityDimension));
  envelope.push_back("feature_dim", json::Value(dims.feature_dim));
  envelope.push_back("n_eff_h", finite_or_null(dims.n_eff_h));
  envelope.push_back("n_eff_pr", finite_or_null(dims.n_eff_pr));
  envelope.push_back("sample_size", json::Value(dims.sample_size));
  envelope.push_back("sample_size_gate", json::Value(static_cast<std::uint64_t>(params.sample_gate)));
  envelope.push_back("score", finite_or_null(score));
  envelope.push_back("target_n_eff", finite_or_null(params.target_n_eff));
  envelope.push_back("valid_until", json::Value(offset_text(bucket.valid_until)));

  // The fields set below repeat the envelope's type, subject, scope, score and expiry, so a change
  // to one must be made in the other.
  records::EmitAttestationInput input;
  try {
    input.attestation_envelope = engine::parse_envelope_core(json::Value(std::move(envelope)));
  } catch (const std::exception& e) {
    return outcome::Failed{e.what()};
  }
  input.attestation_type = "scores";
  input.attested_key_id = std::string(subject);
  input.subject_key_ids = {std::string(subject)};
  input.cohort_scope = "federation";
  input.weight = score;
  input.expires_at = bucket.valid_until;
  try {
    engine::emit_attestation_self(services, std::move(input), {});
  } catch (const std::exception& e) {
    return outcome::Failed{std::string("emit_attestation_self(capacity): ") + e.what()};
  }
  std::vector<base::log::Field> fields{{"attested", subject},
                                       {"n_eff_pr", std::to_string(dims.n_eff_pr)},
                                       {"score", std::to_string(score)},
                                       {"samples", dims.sample_size},
                                       {"dim", dims.feature_dim},
                                       {"standing", label}};
  // Present only with the label "none_standing", so the field's absence does not mean a count of
  // zero.
  if (stopped) fields.emplace_back("standing_stopped", *stopped);
  base::log::emit(base::log::Level::kInfo, kScorerTarget,
                  "emitted capacity:sustained_coherence:v1 attestation", fields);
  return outcome::Authored{};
}

}  // namespace fenra::server::loops::scoring
