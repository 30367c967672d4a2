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

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/revocation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/revocation.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

// Every field optional; an absent one adds no clause.
struct FederationKeyFilter {
  // identity_type "agent" and identity_ref equal to it.
  std::optional<std::string> agent_id_hash{};
  std::optional<std::string> algorithm{};
  // Whether a revocation names the hex SHA-256 of the key's raw Ed25519 public key.
  std::optional<bool> revoked{};
  // Whether the post-quantum half has been completed.
  std::optional<bool> pqc_completed{};
  // The key belongs to a live (not soft-removed) peer whose policy declares this cohort.
  std::optional<std::string> cohort_scope{};
  bool operator==(const FederationKeyFilter&) const = default;
};

struct FederationKeyCursor {
  std::string version;
  base::Instant last_valid_from;
  std::string last_key_id;
  bool operator==(const FederationKeyCursor&) const = default;
};

struct FederationKeyListPage {
  std::vector<records::KeyRecord> items;
  // Present exactly when the page holds `limit` items.
  std::optional<FederationKeyCursor> next_cursor;
};

// One page of key records as compact JSON {"items": [...], "next_cursor": {...} or null}.
// Throws read_query::ReadError, in the order of the checks: "limit must be in [1, 10000], got
// {limit}" (invalid argument), "pool: {error}" (backend), "FederationKeyCursor version
// {version} unsupported; v0.5.5 ships v1" (invalid cursor), "list_federation_keys: {error}",
// "decode KeyRecord: {error}", "FederationKeyListPage encode: {error}" (backend).
std::string list_federation_keys(PgPool& pool, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor,
                                 std::int64_t limit);

// Every field optional; an absent one adds no condition.
struct RevocationFilter {
  // Revocations of this key, named by its key id or by the hex SHA-256 of the raw Ed25519 public
  // key of the key record with that id.
  std::optional<std::string> revoked_key_id{};
  std::optional<std::string> revoking_key_id{};
  // Whether the post-quantum signature is complete.
  std::optional<bool> pqc_completed{};
  bool operator==(const RevocationFilter&) const = default;
};

struct RevocationCursor {
  std::string version;
  base::Instant last_revoked_at;
  std::string last_revocation_id;
  bool operator==(const RevocationCursor&) const = default;
};

struct RevocationListPage {
  std::vector<records::Revocation> items;
  // Present exactly when the page holds `limit` items.
  std::optional<RevocationCursor> next_cursor;
};

// One page of revocations, newest first by (revoked_at, revocation_id), as compact JSON.
// Throws read_query::ReadError, in the order of the checks: the limit and pool texts above,
// "RevocationCursor version {version} unsupported; v0.5.5 ships v1" (invalid cursor),
// "list_revocations: {error}" (backend; among others when the filtered key's stored public key
// is not base64), "decode Revocation: {error}" (backend); std::runtime_error
// "RevocationListPage encode: {error}".
std::string list_revocations(PgPool& pool, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit);

}  // namespace fenra::store::postgres

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::postgres::FederationKeyFilter> =
    table<store::postgres::FederationKeyFilter>(
        "FederationKeyFilter",
        optional_omitted("agent_id_hash", &store::postgres::FederationKeyFilter::agent_id_hash),
        optional_omitted("algorithm", &store::postgres::FederationKeyFilter::algorithm),
        optional_omitted("revoked", &store::postgres::FederationKeyFilter::revoked),
        optional_omitted("pqc_completed", &store::postgres::FederationKeyFilter::pqc_completed),
        optional_omitted("cohort_scope", &store::postgres::FederationKeyFilter::cohort_scope));

template <>
inline constexpr auto fields<store::postgres::FederationKeyCursor> =
    table<store::postgres::FederationKeyCursor>(
        "FederationKeyCursor", required("version", &store::postgres::FederationKeyCursor::version),
        required("last_valid_from", &store::postgres::FederationKeyCursor::last_valid_from),
        required("last_key_id", &store::postgres::FederationKeyCursor::last_key_id));

template <>
inline constexpr auto fields<store::postgres::RevocationFilter> =
    table<store::postgres::RevocationFilter>(
        "RevocationFilter",
        optional_omitted("revoked_key_id", &store::postgres::RevocationFilter::revoked_key_id),
        optional_omitted("revoking_key_id", &store::postgres::RevocationFilter::revoking_key_id),
        optional_omitted("pqc_completed", &store::postgres::RevocationFilter::pqc_completed));

template <>
inline constexpr auto fields<store::postgres::RevocationCursor> =
    table<store::postgres::RevocationCursor>(
        "RevocationCursor", required("version", &store::postgres::RevocationCursor::version),
        required("last_revoked_at", &store::postgres::RevocationCursor::last_revoked_at),
        required("last_revocation_id", &store::postgres::RevocationCursor::last_revocation_id));

}  // namespace fenra::codecs
