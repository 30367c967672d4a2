#pragma once

// The description a truthful caller states for a row crossing into the mesh, for callers outside
// the crossing core. Pure; any thread.

#include <optional>
#include <string_view>

#include "fenra/records/attestation.hpp"
#include "fenra/records/contextual_integrity.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::federation::crossing {

// The class of a dimension or attestation type: exactly "system:audit_chain:hash_continuity" is
// SubstrateHealth; otherwise the class of the prefix ("consent:", "trace:", ..., "duty:") the
// text begins with and is strictly longer than; every other text (a bare prefix too) is
// Unknown. Byte-wise and case-sensitive. Never fails.
records::InformationType attestation_type_class(std::string_view dimension) noexcept;

// The audience of the cohort-scope word `scope` placed at `target`. Words match exactly; "self"
// is SelfOnly. A family, community or affiliations word takes the target unchanged (the empty
// text too); the other words drop any target.
// Throws FederationError (invalid argument) "{word} is not a cohort_scope" for a word outside
// the seven, and "audience {word} names no {member} — a cohort placement is a membership claim
// about ONE cohort (AV-45), so the row must carry its `{member}`" for a group word without a
// target; the word quoted with escapes.
records::Audience parse_cohort_scope_with_target(std::string_view scope,
                                                 std::optional<std::string_view> target);

// The description a truthful caller states for `row` crossing to `audience` under `basis`.
// Throws FederationError: invalid argument "crossing::describe: attestation {id} carries no
// `dimension`" for an envelope without a string dimension; the backend errors of the envelope's
// canonical hash when the row holds no original_content_hash.
records::ContextualIntegrity describe(const records::Attestation& row, records::Audience audience,
                                      records::CrossingBasis basis);

}  // namespace fenra::federation::crossing
