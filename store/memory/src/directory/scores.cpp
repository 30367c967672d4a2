// MemoryDirectory: the two reads of the scores plane over the attestation table. The audit
// record and the caller's scope come before the lock; each read's selection is one hold of it,
// so it sees one state; the fold runs after it is released.

#include <algorithm>
#include <string>
#include <vector>

#include "fenra/federation/rules/local_attestation_gate.hpp"
#include "fenra/federation/scores/score_reads.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"

namespace fenra::store::memory {

namespace {

namespace rq = read_query;
namespace scores = federation::scores;

// Newest first: asserted_at descending, then attestation_id descending as bytes.
bool sorts_before(const records::Attestation& a, const records::Attestation& b) {
  if (a.asserted_at != b.asserted_at) return b.asserted_at < a.asserted_at;
  return b.attestation_id < a.attestation_id;
}

bool after_cursor(const records::Attestation& row, const records::AttestationCursor& cursor) {
  if (row.asserted_at != cursor.last_asserted_at) return row.asserted_at < cursor.last_asserted_at;
  return row.attestation_id < cursor.last_attestation_id;
}

// The rows the filter and the scope admit, each tested against the subject keys the projection
// holds for it (the attested key and the subject key ids), as the SQL stores' join reads them.
std::vector<records::Attestation> matching(const MemoryState& state,
                                           const records::AttestationFilter& filter,
                                           const rq::CallerScope& scope, bool scores_only) {
  std::vector<records::Attestation> kept;
  for (const records::Attestation& row : state.attestations) {
    if (scores_only && row.attestation_type != "scores") continue;
    const std::vector<std::string> subjects = federation::rules::attestation_subject_keys(row);
    if (!rq::score_row_matches(row, filter, scope, subjects)) continue;
    kept.push_back(row);
  }
  return kept;
}

}  // namespace

records::ScoresPage MemoryDirectory::list_scores(
    const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    std::string_view caller_occurrence_key_id) const {
  scores::audit_scores_read(scores::ReadSite::list, caller_occurrence_key_id, filter);
  scores::check_list_arguments(limit, cursor);
  const rq::CallerScope scope =
      rq::caller_scope_for(*this, caller_occurrence_key_id, "list_scores");
  const std::vector<std::string_view> hiding = scores::hiding_types(filter.lifecycle);
  std::vector<records::Attestation> rows = backend_->with_state([&](const MemoryState& state) {
    std::vector<records::Attestation> kept = matching(state, filter, scope, false);
    std::erase_if(kept, [&](const records::Attestation& row) {
      if (cursor && !after_cursor(row, *cursor)) return true;
      if (hiding.empty()) return false;
      return std::any_of(
          state.attestations.begin(), state.attestations.end(),
          [&](const records::Attestation& other) { return scores::retracts(other, row, hiding); });
    });
    std::sort(kept.begin(), kept.end(), sorts_before);
    if (static_cast<std::int64_t>(kept.size()) > limit) kept.resize(limit);
    return kept;
  });
  return scores::scores_page(std::move(rows), limit);
}

records::ComposedVerdict MemoryDirectory::resolve_scores(
    const records::AttestationFilter& filter, std::string_view policy, bool trace,
    std::string_view caller_occurrence_key_id) const {
  scores::audit_scores_read(scores::ReadSite::resolve, caller_occurrence_key_id, filter);
  const rq::CallerScope scope =
      rq::caller_scope_for(*this, caller_occurrence_key_id, "resolve_scores");
  std::vector<records::Attestation> candidates;
  std::vector<records::Attestation> retractions;
  backend_->with_state([&](const MemoryState& state) {
    candidates = matching(state, filter, scope, true);
    std::sort(candidates.begin(), candidates.end(), sorts_before);
    if (candidates.size() > scores::kCandidateLimit) candidates.resize(scores::kCandidateLimit);
    const std::vector<std::string> attesters = scores::candidate_attesters(candidates);
    for (const records::Attestation& row : state.attestations) {
      if ((row.attestation_type == "supersedes" || row.attestation_type == "withdraws" ||
           row.attestation_type == "recants") &&
          std::binary_search(attesters.begin(), attesters.end(), row.attesting_key_id)) {
        retractions.push_back(row);
      }
    }
  });
  return scores::resolve_scores(std::move(candidates), std::move(retractions), policy, trace,
                                backend_->now());
}

}  // namespace fenra::store::memory
