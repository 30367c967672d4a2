// The key-record and revocation listings of the SQLite read API: directory entries without
// cohort columns, so no caller scope narrows them. Each builds one page statement from its
// filter and cursor and runs it through the listing statement on a reader.
//
// A key counts as revoked by key material: a revocation row carrying the hex SHA-256 of the
// key's raw Ed25519 public key, whatever that row's effective_at and whether or not it also
// names the key id. fenra_sha256_ed25519_raw (registered on every connection of the store)
// yields NULL for a stored key that is not base64 of 32 bytes, so such a key never counts as
// revoked.

#include <string>
#include <vector>

#include "fenra/store/common/stored_instant.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/read_listings.hpp"

namespace fenra::store::sqlite {

namespace {

namespace rq = read_query;

constexpr std::string_view kKeysSelect =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, "
    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
    "scrub_signature_classical, scrub_signature_pqc, scrub_key_id, scrub_timestamp, "
    "pqc_completed_at, persist_row_hash, roles, attestation_evidence, consent_role, "
    "additional_scrubs FROM federation_keys ";

constexpr std::string_view kRevocationsSelect =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, revoked_after, "
    "persist_row_hash, revoked_key_sha256_ed25519_raw FROM federation_revocations ";

constexpr std::string_view kKeyRevoked =
    "EXISTS (SELECT 1 FROM federation_revocations r WHERE r.revoked_key_sha256_ed25519_raw = "
    "fenra_sha256_ed25519_raw(federation_keys.pubkey_ed25519_base64))";

// A statement's conditions and values in the making: each value's placeholder is "?" and its
// place in the list at the moment it is appended.
class Conditions {
 public:
  std::string bind(std::string value) {
    job_.values.emplace_back(std::move(value));
    return "?" + std::to_string(job_.values.size());
  }
  void add(std::string condition) { conditions_.push_back(std::move(condition)); }

  // The keyset after the conditions, then the statement: "{select}WHERE ... ORDER BY {at} DESC,
  // {id} DESC LIMIT ?n", the limit bound last.
  ListingJob finish(std::string_view select, std::string_view at_column, std::string_view id,
                    const std::optional<std::pair<base::Instant, std::string>>& keyset,
                    std::int64_t limit) {
    if (keyset) {
      const std::string a = bind(stored_instant_text(keyset->first));
      const std::string b = bind(keyset->second);
      add("(" + std::string(at_column) + ", " + std::string(id) + ") < (" + a + ", " + b + ")");
    }
    std::string where;
    for (const std::string& condition : conditions_) {
      where += where.empty() ? "WHERE " : " AND ";
      where += condition;
    }
    job_.values.emplace_back(limit);
    job_.sql = std::string(select) + where + (where.empty() ? "" : " ") + "ORDER BY " +
               std::string(at_column) + " DESC, " + std::string(id) + " DESC LIMIT ?" +
               std::to_string(job_.values.size());
    job_.limit = static_cast<std::uint64_t>(limit);
    return std::move(job_);
  }

 private:
  std::vector<std::string> conditions_;
  ListingJob job_;
};

}  // namespace

ListingJob federation_key_listing_job(const rq::FederationKeyFilter& filter,
                                      const std::optional<rq::FederationKeyCursor>& cursor,
                                      std::int64_t limit) {
  rq::check_listing_limit(limit);
  Conditions c;
  if (filter.agent_id_hash) {
    c.add("(identity_type = 'agent' AND identity_ref = " + c.bind(*filter.agent_id_hash) + ")");
  }
  if (filter.algorithm) c.add("algorithm = " + c.bind(*filter.algorithm));
  if (filter.revoked) c.add((*filter.revoked ? "" : "NOT ") + std::string(kKeyRevoked));
  if (filter.pqc_completed) {
    c.add(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (filter.cohort_scope) {
    c.add(
        "EXISTS (SELECT 1 FROM federation_peer_metadata pm WHERE pm.key_id = "
        "federation_keys.key_id AND pm.removed_at IS NULL AND json_extract(pm.policy_blob, "
        "'$.cohort_scope') = " +
        c.bind(*filter.cohort_scope) + ")");
  }
  std::optional<std::pair<base::Instant, std::string>> keyset;
  if (cursor) {
    rq::check_listing_cursor_version("FederationKeyCursor", cursor->version);
    keyset.emplace(cursor->last_valid_from, cursor->last_key_id);
  }
  return c.finish(kKeysSelect, "valid_from", "key_id", keyset, limit);
}

ListingJob revocation_listing_job(const rq::RevocationFilter& filter,
                                  const std::optional<rq::RevocationCursor>& cursor,
                                  std::int64_t limit) {
  rq::check_listing_limit(limit);
  Conditions c;
  if (filter.revoked_key_id) {
    // One value, used twice: a revocation names the key by id or by its key's digest (none when
    // no key record has the id).
    const std::string key = c.bind(*filter.revoked_key_id);
    c.add("(revoked_key_id = " + key +
          " OR revoked_key_sha256_ed25519_raw = (SELECT "
          "fenra_sha256_ed25519_raw(pubkey_ed25519_base64) FROM federation_keys WHERE key_id = " +
          key + "))");
  }
  if (filter.revoking_key_id) c.add("revoking_key_id = " + c.bind(*filter.revoking_key_id));
  if (filter.pqc_completed) {
    c.add(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  std::optional<std::pair<base::Instant, std::string>> keyset;
  if (cursor) {
    rq::check_listing_cursor_version("RevocationCursor", cursor->version);
    keyset.emplace(cursor->last_revoked_at, cursor->last_revocation_id);
  }
  return c.finish(kRevocationsSelect, "revoked_at", "revocation_id", keyset, limit);
}

rq::FederationKeyListPage list_federation_keys(
    SqliteBackend& backend, const rq::FederationKeyFilter& filter,
    const std::optional<rq::FederationKeyCursor>& cursor, std::int64_t limit) {
  const ListingJob job = federation_key_listing_job(filter, cursor, limit);
  return backend.run_reader_task(
      [&](Connection& connection) { return federation_key_listing_statement(job, connection); });
}

rq::RevocationListPage list_revocations(SqliteBackend& backend,
                                        const rq::RevocationFilter& filter,
                                        const std::optional<rq::RevocationCursor>& cursor,
                                        std::int64_t limit) {
  const ListingJob job = revocation_listing_job(filter, cursor, limit);
  return backend.run_reader_task(
      [&](Connection& connection) { return revocation_listing_statement(job, connection); });
}

}  // namespace fenra::store::sqlite
