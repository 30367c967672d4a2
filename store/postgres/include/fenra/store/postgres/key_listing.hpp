#pragma once

// The read API's listing of the directory's key records on PostgreSQL: newest first by
// (valid_from, key_id), keyset-paged, under a filter of five optional clauses, answered as the
// page's JSON. Key records are public directory entries, so the caller's scope (resolved by the
// engine before it calls, its failure ending the read there) narrows nothing here.
//
// Every filter value is bound; only fixed texts and placeholder numbers enter the statement.
// Key ids order by their bytes (COLLATE "C"), as on SQLite, whatever the database's collation.
// Threads: any number of calls at once, each on a connection of its own for its whole run.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/records/key_record.hpp"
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
inline constexpr auto fields<store::postgres::FederationKeyListPage> =
    table<store::postgres::FederationKeyListPage>(
        "FederationKeyListPage",
        required("items", &store::postgres::FederationKeyListPage::items),
        optional_null("next_cursor", &store::postgres::FederationKeyListPage::next_cursor));

}  // namespace fenra::codecs
