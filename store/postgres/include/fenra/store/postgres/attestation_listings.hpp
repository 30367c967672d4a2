#pragma once

// The read API's attestation listings on PostgreSQL: a page of federation_attestations under an
// AttestationFilter, and a page of every attestation about one subject key; both newest first by
// (asserted_at, attestation_id), keyset-paged, and narrowed to what the caller may see (the
// cohort-scope predicate, then the local-tier predicate, after the listing's own clauses).
//
// Every filter value is a bound parameter (key-id sets as one text[] each); only fixed texts,
// column names and placeholder numbers enter the statement. Ids order and compare by their bytes
// (COLLATE "C"), as on SQLite, whatever the database's collation, so paging neither skips nor
// repeats. Each call takes one pooled connection in a single attempt for its one statement,
// writes nothing and keeps nothing. Threads: any number of calls at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// The page of the attestations that match `filter` and that `scope` may see. An absent tier sets
// no tier clause; the filter's lifecycle (Live unless it says otherwise) hides rows that a
// later supersedes, withdraws or recants row references. Throws read_query::ReadError, in the
// order of the checks: "limit must be in [1, 10000], got {limit}" (invalid argument), "pool:
// {error}" (backend), "AttestationCursor version {version} unsupported; v0.5.5 ships v1"
// (invalid cursor), "list_attestations: {error}", "decode Attestation: {error}" (backend).
read_query::AttestationListPage list_attestations(
    PgPool& pool, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);

// The page of every attestation whose attested_key_id is `target_key_id` that `scope` may see,
// retired ones included (no lifecycle, tier or window clause). The same checks and texts, the
// statement's being "list_attestations_for: {error}".
read_query::AttestationListPage list_attestations_for(
    PgPool& pool, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);

}  // namespace fenra::store::postgres
