#pragma once

// Self-contained checks the admission gate applies while it admits a row: the live owner
// bindings among listed rows, a sibling membership row, scope coverage, the tier a targeted
// placement needs and the content a held id must repeat. None reads the directory: the caller
// hands each the rows and values it judges. Pure; any thread.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::federation::admission {

// The `attesting_key_id` of each owner binding among `rows` that is live at `now`, in list order
// (duplicates kept). A binding is a "delegates_to" whose envelope marks an owner binding,
// asserted at or before `now`; its end is the earliest of its `expires_at` and the `asserted_at`
// of every "withdraws" in `withdrawals` that hits it (one naming its id, or one without a text
// `references_attestation_id` by the same granter); it is live while `now` is before its end.
std::vector<std::string> live_owner_granters_of_rows(
    std::span<const records::Attestation> rows, std::span<const records::Attestation> withdrawals,
    const base::Instant& now);

// Whether some row of `rows` other than `attestation_id` is a membership row of `kind`.
bool has_sibling_membership_row(std::span<const records::Attestation> rows,
                                std::string_view attestation_id,
                                membership::MembershipRowKind kind);

// Whether every requested scope name is covered by a held one: equal, or the held name, ':' and
// at least one more character ("infra" covers "infra:serve", not "infra:").
bool scope_set_covers(const std::set<std::string>& requested, const std::set<std::string>& held);

// A family, community or affiliations placement must be a federation-tier row (invalid argument
// otherwise); any other scope word, an unknown one included, passes whatever the tier.
void check_targeted_placement_tier(std::string_view tier, std::string_view cohort_scope);

// An id already held must be offered again with the same row hash byte for byte (Conflict
// otherwise); the same content is an idempotent re-delivery.
void check_same_content(std::string_view attestation_id, std::string_view stored_row_hash,
                        std::string_view offered_row_hash);

}  // namespace fenra::federation::admission
