#pragma once

// The WHERE conditions of the read API's attestation listings over federation_attestations
// (unaliased), once for both relational stores: `list_attestations` / `query_attestations` under
// an AttestationFilter, and `list_attestations_for` of one subject key. Each ends with the
// caller's two visibility gates, the cohort-scope gate over (cohort_scope, attested_key_id,
// cohort_target, dimension) and the local-tier gate over (tier, attesting_key_id), so a caller
// never sees a row outside its scope or another key's local-tier row. The stores add the keyset
// condition of a cursor (after they have checked its version) and the statement around it.
//
// The dialects differ only where the databases do: SQLite lists key ids as "IN (?1, ?2)",
// PostgreSQL binds one text[] ("= ANY($1)"); PostgreSQL compares dimensions under the C
// collation, so that ranges select by bytes as SQLite's default collation does.
//
// Only fixed texts, column names and placeholder numbers enter the SQL; every filter value is
// bound. Pure functions; any thread.

#include <string_view>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/score_filter.hpp"

namespace fenra::store::read_query {

// The filter's conditions in this order: attesting ids, attested ids, type, post-quantum
// completion, dimension prefixes (one OR group; a byte range where the prefix has a successor,
// else a substr test), exact dimension, valid_at (one value used twice), confidence floor,
// subject key, then window, tier (absent or Any: none), attester filter (an explicit empty list
// matches nothing) and cohort scope; then the two gates, then the lifecycle test (none for All).
ScoreConditions attestation_listing_conditions(PlaceholderStyle style,
                                               const records::AttestationFilter& filter,
                                               const CallerScope& scope);

// "attested_key_id = ?1" (or $1) and the two gates: no lifecycle, tier or window condition.
ScoreConditions attestations_for_conditions(PlaceholderStyle style,
                                            std::string_view target_key_id,
                                            const CallerScope& scope);

}  // namespace fenra::store::read_query
