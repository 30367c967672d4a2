#pragma once

// The local trace of a re-key for newcomers in the node's hard-case log: one
// "family_membership_change" row per recipient the run considered (its grant count, or that it
// was left out), then one "recipient_excluded" row per recipient without usable encryption keys.
// The rows are local records: never signed, replicated or queued.

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/federation/at_rest/rekey_outcome.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::at_rest {

// Writes the rows through record_hard_case, each awaited before the next; an event id already
// stored keeps its first row and is not an error. `cohort_scope` is "family" or "self" and
// `cohort_key_id` the family or identity key id; `now` stamps every row and ends every event id
// as whole Unix seconds, so a repeat within the same second adds nothing. A failing write ends
// the step with BlobError backend "emit membership_change: <cause>" or
// "emit recipient_excluded: <cause>"; rows written before it stay.
void emit_membership_change(const FederationDirectory& directory, std::string_view cohort_scope,
                            std::string_view cohort_key_id, const RekeyOutcome& outcome,
                            const base::Instant& now);

}  // namespace fenra::federation::at_rest
