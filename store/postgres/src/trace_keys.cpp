/*
 * Reads federation keys from Postgres: a lookup of one public key by its id, and a total count
 * paired with a bounded list of ids. A key is live while valid_until is null or later than the
 * server's NOW(), and the three statements must keep that condition alike or the count and the
 * list would speak of different keys. Both entry points borrow one pool client for the whole call
 * and report a PgError as a StoreError.
 */
#include "fenra/store/postgres/trace_keys.hpp"

#include <limits>

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kLookupSql =
    "SELECT pubkey_ed25519_base64 FROM fenralens.federation_keys WHERE key_id = $1 AND "
    "(valid_until IS NULL OR valid_until > NOW())";
constexpr std::string_view kCountSql =
    "SELECT COUNT(*)::BIGINT FROM fenralens.federation_keys WHERE valid_until IS NULL OR "
    "valid_until > NOW()";
constexpr std::string_view kSampleSql =
    "SELECT key_id FROM fenralens.federation_keys WHERE valid_until IS NULL OR valid_until > "
    "NOW() ORDER BY key_id COLLATE \"C\" LIMIT $1";

PgResult run(PgConnection& connection, std::string_view label, std::string_view sql,
             std::initializer_list<PgParam> params) {
  try {
    return connection.exec(sql, params);
  } catch (const PgError& e) {
    throw StoreError::backend(std::string(label) + ": " + e.what());
  }
}

template <typename Read>
auto decode(Read&& read) {
  try {
    return read();
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("decode column 0: ") + e.what());
  }
}

}  // namespace

std::optional<std::string> lookup_live_public_key(PgPool& pool, std::string_view key_id) {
  PgPool::Client client = pool_get_with_retry(pool);
  const PgResult result = run(*client, "lookup_public_key", kLookupSql, {PgParam(key_id)});
  if (result.rows() == 0) return std::nullopt;
  return decode([&] { return result.text(0, 0); });
}

// The count covers the live keys beyond the limit too: with 10 live keys and a limit of 3, count
// is 10 and key_ids holds 3.
LiveFederationKeys sample_live_public_keys(PgPool& pool, std::size_t limit) {
  PgPool::Client client = pool_get_with_retry(pool);
  LiveFederationKeys keys;
  const PgResult count = run(*client, "sample_public_keys", kCountSql, {});
  const std::int64_t n = decode([&] { return count.int64(0, 0); });
  keys.count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  // LIMIT is bound as a signed 64-bit value, so a larger size_t is clamped first; the cast would
  // otherwise turn it negative.
  const std::size_t cap = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const PgResult sample = run(*client, "sample_public_keys", kSampleSql,
                              {PgParam(static_cast<std::int64_t>(limit < cap ? limit : cap))});
  for (int row = 0; row < sample.rows(); ++row) {
    keys.key_ids.push_back(decode([&] { return sample.text(row, 0); }));
  }
  return keys;
}

}  // namespace fenra::store::postgres
