/*
 * Produces one page of federation keys as JSON text. The filter, the cursor and the limit become a
 * single parameterised query, its rows are decoded into records, and the page is encoded together
 * with a cursor for the next call. Query, decoding and encoding failures each leave as a ReadError
 * that names the step.
 */
#include "fenra/store/postgres/key_listing.hpp"

#include <exception>

#include "directory/rows.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "fenra/store/common/read_query/read_error.hpp"
#include "fenra/store/postgres/paged_reads.hpp"

namespace fenra::store::postgres {

namespace {

using read_query::ReadError;

// The hex SHA-256 of a key row's raw Ed25519 public key, the form revocations name keys by.
constexpr std::string_view kRevokedTest =
    " (SELECT 1 FROM fenralens.federation_revocations r WHERE r.revoked_key_sha256_ed25519_raw = "
    "encode(sha256(decode(fenralens.federation_keys.pubkey_ed25519_base64, 'base64')), 'hex'))";

// Each filter that is set adds a condition, and an unset one restricts nothing, so revoked set to
// false differs from revoked left out. bind returns the placeholder to splice into the text, which
// keeps caller values out of the SQL itself.
void add_filter(PagedQuery& q, const FederationKeyFilter& filter) {
  if (filter.agent_id_hash) {
    q.where("(identity_type = 'agent' AND identity_ref = " + q.bind(*filter.agent_id_hash) + ")");
  }
  if (filter.algorithm) q.where("algorithm = " + q.bind(*filter.algorithm));
  if (filter.revoked) {
    q.where(std::string(*filter.revoked ? "EXISTS" : "NOT EXISTS") + std::string(kRevokedTest));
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

}  // namespace

std::string list_federation_keys(PgPool& pool, const FederationKeyFilter& filter,
                                 const std::optional<FederationKeyCursor>& cursor,
                                 std::int64_t limit) {
  check_page_limit(limit);
  PgPool::Client client = page_client(pool);

  PagedQuery q;
  add_filter(q, filter);
  if (cursor) {
    check_cursor_version("FederationKeyCursor", cursor->version);
    const std::string a = q.bind(cursor->last_valid_from);
    const std::string b = q.bind(cursor->last_key_id);
    // Continues strictly after the last key in descending order: after (T, "k5") come keys at T
    // with a smaller id, then older ones. Comparison and ORDER BY must both use collation C, or
    // pages could skip or repeat keys.
    q.where("(valid_from, key_id COLLATE \"C\") < (" + a + ", " + b + " COLLATE \"C\")");
  }
  const std::string limit_placeholder = q.bind(limit);
  const std::string sql = "SELECT " + std::string(kKeyRecordColumns) +
                          " FROM fenralens.federation_keys " + q.where_clause() +
                          " ORDER BY valid_from DESC, key_id COLLATE \"C\" DESC LIMIT " +
                          limit_placeholder;
  const PgResult rows = [&] {
    try {
      return client->exec(sql, q.params());
    } catch (const PgError& error) {
      throw ReadError::backend(std::string("list_federation_keys: ") + error.what());
    }
  }();

  FederationKeyListPage page;
  page.items.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    try {
      page.items.push_back(decode_key_record_row(rows, row));
    } catch (const std::exception& error) {
      throw ReadError::backend(std::string("decode KeyRecord: ") + error.what());
    }
  }
  // A full page gets a cursor even if nothing follows: ten keys with a limit of 5 give two full
  // pages and then an empty one without a cursor.
  if (!page.items.empty() && page.items.size() == static_cast<std::size_t>(limit)) {
    page.next_cursor = read_query::cursor_v1<FederationKeyCursor>(page.items.back().valid_from,
                                                                  page.items.back().key_id);
  }
  try {
    std::string out;
    codecs::detail::write_record(codecs::fields<FederationKeyListPage>, page, out);
    return out;
  } catch (const std::exception& error) {
    throw ReadError::backend(std::string("FederationKeyListPage encode: ") + error.what());
  }
}

}  // namespace fenra::store::postgres
