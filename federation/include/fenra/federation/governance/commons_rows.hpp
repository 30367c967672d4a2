#pragma once

// The rows of a reverse-quorum commons as the node's own routes build, check and store them:
// the three record envelopes, the group's roster and policy, the records filed about an action,
// the count of a co-signed row's member signatures and the gated write. Everything here reads
// the directory (thread-safe) one call after another and keeps no state; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/roster/reverse_quorum_form.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/rostered_cohort.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::governance {

using roster::ReverseQuorumPolicy;

// The dimensions of the three records.
inline constexpr std::string_view kObjectionRaised = "objection:raised:v1";
inline constexpr std::string_view kObjectionUpheld = "objection:upheld:v1";
inline constexpr std::string_view kObjectionOverruled = "objection:overruled:v1";
inline constexpr std::string_view kObjectionDismissed = "objection:dismissed:v1";

// The envelopes of the three records, members in this order: dimension, cohort, cohort_key_id,
// objects_to_attestation_id, the id of the objection ruled on or lifted, grounds.
base::json::Value objection_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                     std::string_view objects_to_attestation_id,
                                     std::string_view grounds);
// `uphold` true gives "objection:upheld:v1", false "objection:overruled:v1".
base::json::Value ballot_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                  std::string_view objects_to_attestation_id,
                                  std::string_view ballot_on_objection_id, bool uphold,
                                  std::string_view grounds);
base::json::Value dismissal_envelope(records::RosteredCohort cohort, std::string_view cohort_key_id,
                                     std::string_view objects_to_attestation_id,
                                     std::string_view dismisses_objection_id,
                                     std::string_view grounds);

// The cohort an action says it acts for: an object envelope whose "cohort" is "family",
// "community" or "affiliations" (exact text; "self" is never read from an envelope) and whose
// "cohort_key_id" is a non-empty string. None for any other shape.
std::optional<std::pair<records::RosteredCohort, std::string>> action_cohort(
    const records::Attestation& action);

// Of each key in `attesters`, its latest statement among `statements` asserted at or before
// `cutoff` (every statement when none): ordered by asserted_at, then an upholding
// ("objection:upheld:v1") statement after any other, then attestation_id bytes; the last of
// each attester wins. Keyed by attester in byte order; the values point into `statements`.
std::map<std::string, const records::Attestation*> latest_statement_by_attester(
    std::span<const records::Attestation* const> statements,
    std::span<const std::string> attesters, const std::optional<base::Instant>& cutoff);

// The author's attestations (by `list_attestations_for`, in its order) that are one of the three
// records about this action. A directory that cannot carry the listing gives none; any other
// directory error propagates.
std::vector<records::Attestation> list_objection_records(const FederationDirectory& directory,
                                                         std::string_view action_author,
                                                         std::string_view action_id);

// The roster (key ids in the directory's order) and the policy of a group; none for a group this
// node does not know. Throws records::FederationError.
struct ReverseQuorumTerms {
  std::vector<std::string> roster;
  std::optional<ReverseQuorumPolicy> policy;
};
std::optional<ReverseQuorumTerms> reverse_quorum_terms(const FederationDirectory& directory,
                                                       records::RosteredCohort cohort,
                                                       std::string_view cohort_key_id);

// A group's reverse-quorum declaration with its current roster; none when the group declares no
// reverse-quorum policy (a group this node does not know declares none). Throws
// records::FederationError when the directory cannot say.
struct CohortReverseQuorum {
  ReverseQuorumPolicy policy;
  std::vector<std::string> roster;
};
std::optional<CohortReverseQuorum> cohort_reverse_quorum_policy(
    const FederationDirectory& directory, records::RosteredCohort cohort,
    std::string_view cohort_key_id);

// The number of distinct roster members among the row's signers (its own scrub, then each of
// its `additional_scrubs`) whose bound hybrid signature over the row's canonical envelope
// verifies against the directory's keys. A key counts once however often it signs; a non-member
// or a failing signature does not count. Never throws a directory or verification error.
std::uint64_t count_member_signatures(const FederationDirectory& directory,
                                      const records::Attestation& row,
                                      const std::vector<std::string>& roster);

// Stores one signed attestation this node authored through the directory's admission gate.
// Returns once the row is stored (or already held); a refusal or a failure of the store throws
// records::FederationError.
void put_gated_attestation(const FederationDirectory& directory, const records::Attestation& row);

}  // namespace fenra::federation::governance
