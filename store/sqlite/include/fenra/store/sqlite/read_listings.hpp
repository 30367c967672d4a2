#pragma once

// The bulk listings of the read API on SQLite: attestations under an AttestationFilter, the
// attestations about one subject key, key records and revocations. Each pages a directory table
// newest first with a keyset cursor: a builder turns the request into one SELECT with "?N"
// placeholders (N the value's 1-based place in the bind list) and its values, and the listing
// statement runs it, decodes the rows and decides whether a next page exists (exactly when the
// page holds `limit` rows; the statement never reads a row more to find out).
//
// The builders are pure and refuse before anything runs, in this order: the limit ("limit must
// be in [1, 10000], got {limit}", read_invalid_argument), then, after the filter's conditions,
// the cursor's version ("{Cursor} version {version} unsupported; v1 only",
// read_invalid_cursor). The statements fail as read_backend "{operation} prepare: ...",
// "{operation} query: ..." (binding) or "{operation} row: ..." (a step or a row decode); nothing
// partial is returned. Only fixed texts, column names and placeholder numbers enter the SQL.
//
// Instants are bound in the text form the tables store them in (UTC "+00:00", 0, 3, 6 or 9
// fraction digits), so the comparisons run byte for byte on the stored text.
//
// Threads: a listing runs its one statement on a reader of the store's pool (the writer under
// its lock when the store has none), in SQLite's implicit read transaction of that statement;
// it writes nothing. Any caller thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/store/common/read_query/caller_scope.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"

namespace fenra::store::sqlite {

class Connection;
class SqliteBackend;

using ListingValue = std::variant<std::int64_t, double, std::string>;

// One page statement: its SELECT ends "ORDER BY <instant> DESC, <id> DESC LIMIT ?n", the limit
// being the last of `values`, which bind in list order to ?1 .. ?n.
struct ListingJob {
  std::string sql;
  std::vector<ListingValue> values;
  std::uint64_t limit = 0;  // 1..10000, checked by the builder

  bool operator==(const ListingJob&) const = default;
};

// ---- builders --------------------------------------------------------------------------------

// The filter's conditions, the caller's cohort-scope and local-tier gates, the lifecycle test,
// then the cursor's keyset "(asserted_at, attestation_id) < (?a, ?b)".
ListingJob attestation_listing_job(const records::AttestationFilter& filter,
                                   const std::optional<records::AttestationCursor>& cursor,
                                   std::int64_t limit, const read_query::CallerScope& scope);
// "attested_key_id = ?1", the two gates and the cursor: no filter, lifecycle or tier condition.
ListingJob attestations_for_job(std::string_view target_key_id,
                                const std::optional<records::AttestationCursor>& cursor,
                                std::int64_t limit, const read_query::CallerScope& scope);
// Directory entries without cohort columns: no caller narrows them.
ListingJob federation_key_listing_job(const read_query::FederationKeyFilter& filter,
                                      const std::optional<read_query::FederationKeyCursor>& cursor,
                                      std::int64_t limit);
ListingJob revocation_listing_job(const read_query::RevocationFilter& filter,
                                  const std::optional<read_query::RevocationCursor>& cursor,
                                  std::int64_t limit);

// ---- the listing statement -------------------------------------------------------------------

// Runs `job` on `connection` (held by the caller for the run) under `operation`, the name its
// failures carry ("list_attestations" or "list_attestations_for").
read_query::AttestationListPage attestation_listing_statement(std::string_view operation,
                                                              const ListingJob& job,
                                                              Connection& connection);
// Under "list_federation_keys" and "list_revocations".
read_query::FederationKeyListPage federation_key_listing_statement(const ListingJob& job,
                                                                   Connection& connection);
read_query::RevocationListPage revocation_listing_statement(const ListingJob& job,
                                                            Connection& connection);

// ---- the listings ------------------------------------------------------------------------------

// `scope` is the caller's, resolved before the call. query_attestations is the engine's own
// attestation query: the same statement, values, checks and texts as list_attestations.
read_query::AttestationListPage list_attestations(
    SqliteBackend& backend, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);
read_query::AttestationListPage query_attestations(
    SqliteBackend& backend, const records::AttestationFilter& filter,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);
read_query::AttestationListPage list_attestations_for(
    SqliteBackend& backend, std::string_view target_key_id,
    const std::optional<records::AttestationCursor>& cursor, std::int64_t limit,
    const read_query::CallerScope& scope);
read_query::FederationKeyListPage list_federation_keys(
    SqliteBackend& backend, const read_query::FederationKeyFilter& filter,
    const std::optional<read_query::FederationKeyCursor>& cursor, std::int64_t limit);
read_query::RevocationListPage list_revocations(
    SqliteBackend& backend, const read_query::RevocationFilter& filter,
    const std::optional<read_query::RevocationCursor>& cursor, std::int64_t limit);

}  // namespace fenra::store::sqlite
