#pragma once

// The filters, keyset cursors and pages of the read API's directory listings (key records,
// revocations, attestations) and their JSON forms, shared by the SQLite and PostgreSQL stores
// so that both answer the same text for the same rows. Plain values owned by the read that
// builds them. A page's next_cursor is present exactly when the page holds `limit` items and is
// always written (null when absent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::store::read_query {

// Every field optional; an absent one adds no condition.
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
  std::optional<FederationKeyCursor> next_cursor;
};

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
  std::optional<RevocationCursor> next_cursor;
};

struct AttestationListPage {
  std::vector<records::Attestation> items;  // newest first by (asserted_at, attestation_id)
  std::optional<records::AttestationCursor> next_cursor;
};

// Compact JSON {"items":[...],"next_cursor":{...}|null}, each item in its record's own form.
// A writer failure is base::Error "<Page type> encode: {cause}".
std::string write_json(const FederationKeyListPage& page);
std::string write_json(const RevocationListPage& page);
std::string write_json(const AttestationListPage& page);

}  // namespace fenra::store::read_query

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::read_query::FederationKeyFilter> =
    table<store::read_query::FederationKeyFilter>(
        "FederationKeyFilter",
        optional_omitted("agent_id_hash", &store::read_query::FederationKeyFilter::agent_id_hash),
        optional_omitted("algorithm", &store::read_query::FederationKeyFilter::algorithm),
        optional_omitted("revoked", &store::read_query::FederationKeyFilter::revoked),
        optional_omitted("pqc_completed", &store::read_query::FederationKeyFilter::pqc_completed),
        optional_omitted("cohort_scope", &store::read_query::FederationKeyFilter::cohort_scope));

template <>
inline constexpr auto fields<store::read_query::FederationKeyCursor> =
    table<store::read_query::FederationKeyCursor>(
        "FederationKeyCursor",
        required("version", &store::read_query::FederationKeyCursor::version),
        required("last_valid_from", &store::read_query::FederationKeyCursor::last_valid_from),
        required("last_key_id", &store::read_query::FederationKeyCursor::last_key_id));

template <>
inline constexpr auto fields<store::read_query::RevocationFilter> =
    table<store::read_query::RevocationFilter>(
        "RevocationFilter",
        optional_omitted("revoked_key_id", &store::read_query::RevocationFilter::revoked_key_id),
        optional_omitted("revoking_key_id", &store::read_query::RevocationFilter::revoking_key_id),
        optional_omitted("pqc_completed", &store::read_query::RevocationFilter::pqc_completed));

template <>
inline constexpr auto fields<store::read_query::RevocationCursor> =
    table<store::read_query::RevocationCursor>(
        "RevocationCursor", required("version", &store::read_query::RevocationCursor::version),
        required("last_revoked_at", &store::read_query::RevocationCursor::last_revoked_at),
        required("last_revocation_id", &store::read_query::RevocationCursor::last_revocation_id));

}  // namespace fenra::codecs

namespace fenra::store::read_query {

// 1 <= limit <= 10000, else ReadError kInvalidArgument "limit must be in [1, 10000], got
// {limit}". Signed, so a negative limit is named as the caller gave it.
void check_listing_limit(std::int64_t limit);

// A cursor of version "v1" passes; any other is ReadError kInvalidCursor "{cursor_type} version
// {version} unsupported; v1 only".
void check_listing_cursor_version(std::string_view cursor_type, std::string_view version);

}  // namespace fenra::store::read_query
