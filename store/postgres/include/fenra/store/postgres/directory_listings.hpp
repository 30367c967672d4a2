#pragma once

// The read API's listings of the directory's key records and key revocations on PostgreSQL:
// newest first, keyset-paged, each under a filter of optional clauses, answered as the page's
// JSON. Both are public directory entries without cohort columns, so the caller's scope
// (resolved by the engine before it calls, its failure ending the read there) narrows nothing.
//
// Every filter value is bound; only fixed texts and placeholder numbers enter the statement.
// Ids order by their bytes (COLLATE "C"), as on SQLite, whatever the database's collation; the
// keyset compares under the same collation, so paging neither skips nor repeats.
// Threads: any number of calls at once, each on a connection of its own for its one statement.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// The filter, cursor and page types are the read API's, shared with the SQLite listings.
using read_query::FederationKeyCursor;
using read_query::FederationKeyFilter;
using read_query::FederationKeyListPage;
using read_query::RevocationCursor;
using read_query::RevocationFilter;
using read_query::RevocationListPage;

// One page of key records as compact JSON {"items": [...], "next_cursor": {...} or null}.
// Throws read_query::ReadError, in the order of the checks: "limit must be in [1, 10000], got
// {limit}" (invalid argument), "pool: {error}" (backend), "FederationKeyCursor version
// {version} unsupported; v0.5.5 ships v1" (invalid cursor), "list_federation_keys: {error}",
// "decode KeyRecord: {error}", "FederationKeyListPage encode: {error}" (backend).
std::string list_federation_keys(PgPool& pool, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor,
                                 std::int64_t limit);

// One page of revocations, newest first by (revoked_at, revocation_id), as compact JSON.
// Throws read_query::ReadError, in the order of the checks: the limit and pool texts above,
// "RevocationCursor version {version} unsupported; v0.5.5 ships v1" (invalid cursor),
// "list_revocations: {error}", "decode Revocation: {error}" (backend); std::runtime_error
// "RevocationListPage encode: {error}". A stored public key that is not base64 of 32 bytes has
// no digest: such a key never counts as revoked and names no revocation.
std::string list_revocations(PgPool& pool, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit);

}  // namespace fenra::store::postgres
