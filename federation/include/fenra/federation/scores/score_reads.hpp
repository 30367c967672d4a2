#pragma once

// The scores plane as every store reads it: the argument checks of the two reads, the audit
// record each read leaves before it checks anything, the retraction kinds a listing hides by
// the filter's lifecycle, and the fold that turns the candidate `scores` rows and their
// attesters' retractions into one composed verdict.
//
// The stores gather the rows (SQL or their own tables); everything after that is here, written
// once, so the three backends answer the same verdict for the same rows. Pure functions, any
// thread; nothing is cached and nothing written.

#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/scores.hpp"

namespace fenra::federation::scores {

inline constexpr std::int64_t kMaxListLimit = 10000;
// The fold sees at most this many candidates, the newest; a full read shows as truncated.
inline constexpr std::size_t kCandidateLimit = 4096;

enum class ReadSite : std::uint8_t { list, resolve };

// One INFO event "scores-plane read" on target fenra_persist_scores_read with the site, the
// caller ("unauthenticated" when blank), the subject and dimension filters and whether a
// confidence floor was given. Never fails.
void audit_scores_read(ReadSite site, std::string_view caller_occurrence_key_id,
                       const records::AttestationFilter& filter);

// The event's two filter texts: "subject={subject};attested={attested}" and
// "exact={exact};prefixes={prefixes}", lists sorted and without repeats, "-" for none.
std::string subject_filter_text(const records::AttestationFilter& filter);
std::string dimension_filter_text(const records::AttestationFilter& filter);

// Invalid argument "limit must be in [1, 10000], got {limit}", then, for a cursor of another
// version, "AttestationCursor version {version} unsupported; v1 only". Every store runs both
// before it resolves the caller, so a refused call costs no directory read.
void check_list_arguments(std::int64_t limit,
                          const std::optional<records::AttestationCursor>& cursor);

// The retraction types that hide a listed row under `lifecycle`, in the order supersedes,
// withdraws, recants; empty for All.
std::vector<std::string_view> hiding_types(records::LifecycleFilter lifecycle);

// Whether `retraction` (any tier) hides `row` for one of `types`: its type is among them, its
// envelope names the row in `references_attestation_id`, and it is by the row's own attester
// or carries a withdraws admission rule. The memory store's form of the SQL stores' NOT EXISTS.
bool retracts(const records::Attestation& retraction, const records::Attestation& row,
              const std::vector<std::string_view>& types);

// The page of `rows` (already newest first, at most `limit`): a v1 next cursor at the last row
// when exactly `limit` rows came back.
records::ScoresPage scores_page(std::vector<records::Attestation> rows, std::int64_t limit);

// The attesting key ids of `candidates`, ascending and without repeats: whose retractions the
// fold needs.
std::vector<std::string> candidate_attesters(const std::vector<records::Attestation>& candidates);

// The retraction index of the fold: (a retraction's attesting key id, the attestation id it
// names) -> the rank of the statement that governs that pair (3 recants, 2 withdraws,
// 1 supersedes). Keyed by the retraction's own attester, so it counts only against that
// attester's rows. Rows of other types, and retractions naming no id, are left out.
using RetractionIndex = std::map<std::pair<std::string, std::string>, int>;
RetractionIndex retraction_index(std::vector<records::Attestation> retractions);
// The rank stored under (the row's attesting key id, the row's attestation id); 0 when none.
int retraction_rank_of(const RetractionIndex& index, const records::Attestation& row);

// The fold. `candidates` newest first (at most kCandidateLimit as the stores pass them),
// `retractions` the supersedes / withdraws / recants rows of the candidates' attesters. Policy
// "boolean-min", "boolean-via-score" or "vr-4.4.2-boolean-min" folds by the boolean minimum;
// any other text by the signed mean. Cannot fail.
records::ComposedVerdict resolve_scores(std::vector<records::Attestation> candidates,
                                        std::vector<records::Attestation> retractions,
                                        std::string_view policy, bool trace, base::Instant now);

}  // namespace fenra::federation::scores
