#include "fenra/store/postgres/directory_listings.hpp"

#include <exception>
#include <stdexcept>

#include "directory/rows.hpp"
#include "listing_page.hpp"
#include "fenra/base/error.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/paged_reads.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;

// The page's JSON (read_query::write_json); its encode failure, "<Page> encode: {error}", is
// handed to `fail`.
template <typename Page, typename Fail>
std::string page_json(const Page& page, Fail&& fail) {
  try {
    return read_query::write_json(page);
  } catch (const base::Error& error) {
    fail(std::string(error.what()));
    throw;
  }
}

// The Unicode White_Space characters, which stored_key_digest trims from the ends of a stored
// key before reading it (store/common/stored_key_digest.hpp): the same rule on every store.
constexpr std::string_view kUnicodeWhite =
    "U&'\\0009\\000A\\000B\\000C\\000D\\0020\\0085\\00A0\\1680\\2000\\2001\\2002\\2003\\2004"
    "\\2005\\2006\\2007\\2008\\2009\\200A\\2028\\2029\\202F\\205F\\3000'";

// The hex SHA-256 of a stored Ed25519 public key (base64), the form revocations name keys by,
// computed in the statement as stored_key_digest computes it: the ends trimmed of white space,
// then NULL unless the rest is the canonical padded base64 of exactly 32 bytes, so a malformed
// stored key never counts as revoked and never fails the statement (decode() would raise on it).
std::string key_hash(std::string_view column) {
  const std::string trimmed =
      "btrim(" + std::string(column) + ", " + std::string(kUnicodeWhite) + ")";
  return "(CASE WHEN " + trimmed + " ~ '^[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]=$' THEN " +
         "encode(sha256(decode(" + trimmed + ", 'base64')), 'hex') END)";
}

const std::string kKeysSelect =
    "SELECT " + std::string(kKeyRecordColumns) + " FROM fenralens.federation_keys";

void add_key_filter(PagedQuery& q, const FederationKeyFilter& filter) {
  if (filter.agent_id_hash) {
    q.where("(identity_type = 'agent' AND identity_ref = " + q.bind(*filter.agent_id_hash) + ")");
  }
  if (filter.algorithm) q.where("algorithm = " + q.bind(*filter.algorithm));
  if (filter.revoked) {
    q.where(std::string(*filter.revoked ? "EXISTS" : "NOT EXISTS") +
            " (SELECT 1 FROM fenralens.federation_revocations r WHERE "
            "r.revoked_key_sha256_ed25519_raw = " +
            key_hash("fenralens.federation_keys.pubkey_ed25519_base64") + ")");
  }
  if (filter.pqc_completed) {
    q.where(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
  if (filter.cohort_scope) {
    q.where(
        "EXISTS (SELECT 1 FROM fenralens.federation_peer_metadata pm WHERE pm.key_id = "
        "fenralens.federation_keys.key_id AND pm.removed_at IS NULL AND "
        "pm.policy_blob->>'cohort_scope' = " +
        q.bind(*filter.cohort_scope) + ")");
  }
}

const std::string kRevocationsSelect =
    "SELECT " + std::string(kRevocationColumns) + " FROM fenralens.federation_revocations";

void add_revocation_filter(PagedQuery& q, const RevocationFilter& filter) {
  if (filter.revoked_key_id) {
    // One parameter, used twice: a revocation names the key by id or by its key's digest (none
    // when no key record has the id).
    const std::string key = q.bind(*filter.revoked_key_id);
    q.where("(revoked_key_id = " + key + " OR revoked_key_sha256_ed25519_raw = (SELECT " +
            key_hash("k.pubkey_ed25519_base64") +
            " FROM fenralens.federation_keys k WHERE k.key_id = " + key + "))");
  }
  if (filter.revoking_key_id) q.where("revoking_key_id = " + q.bind(*filter.revoking_key_id));
  if (filter.pqc_completed) {
    q.where(*filter.pqc_completed ? "pqc_completed_at IS NOT NULL" : "pqc_completed_at IS NULL");
  }
}

}  // namespace

std::string list_federation_keys(PgPool& pool, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor,
                                 std::int64_t limit) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  PagedQuery q;
  add_key_filter(q, filter);
  static const Listing listing{kKeysSelect,           "valid_from",           "key_id",
                               "FederationKeyCursor", "list_federation_keys", "decode KeyRecord"};
  const auto page = page_of<FederationKeyListPage>(
      client, listing, q, cursor, limit, decode_key_record_row,
      [](const records::KeyRecord& key) { return std::pair(key.valid_from, key.key_id); });
  return page_json(page, [](std::string text) { throw ReadError::backend(std::move(text)); });
}

std::string list_revocations(PgPool& pool, const RevocationFilter& filter,
                             const std::optional<RevocationCursor>& cursor, std::int64_t limit) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);
  PagedQuery q;
  add_revocation_filter(q, filter);
  static const Listing listing{kRevocationsSelect, "revoked_at",       "revocation_id",
                               "RevocationCursor", "list_revocations", "decode Revocation"};
  const auto page = page_of<RevocationListPage>(
      client, listing, q, cursor, limit, decode_revocation_row,
      [](const records::Revocation& revocation) {
        return std::pair(revocation.revoked_at, revocation.revocation_id);
      });
  return page_json(page, [](const std::string& text) { throw std::runtime_error(text); });
}

}  // namespace fenra::store::postgres
