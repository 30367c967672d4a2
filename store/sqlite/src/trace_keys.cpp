/*
 * Reads live federation keys from the SQLite store: one public key by its id, or a count with a
 * bounded sample of ids. The three statements share one test of liveness, so a change to it
 * belongs in all of them. Failures leave as a kBackend SqliteStoreError naming the operation.
 */
#include "fenra/store/sqlite/trace_keys.hpp"

#include <limits>

#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

namespace {

// julianday() turns both sides into numbers, so expiry texts with different UTC offsets compare
// correctly. The test is strict: a key expires at the instant itself. Text SQLite cannot read as a
// date gives NULL, which excludes the key.
constexpr std::string_view kLookupSql =
    "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1 AND (valid_until IS "
    "NULL OR julianday(valid_until) > julianday('now'))";
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM federation_keys WHERE valid_until IS NULL OR julianday(valid_until) > "
    "julianday('now')";
constexpr std::string_view kSampleSql =
    "SELECT key_id FROM federation_keys WHERE valid_until IS NULL OR julianday(valid_until) > "
    "julianday('now') ORDER BY key_id LIMIT ?1";

}  // namespace

std::optional<std::string> lookup_live_public_key(Connection& connection, std::string_view key_id) {
  try {
    Statement select = connection.prepare(kLookupSql);
    select.bind(1, key_id);
    if (!select.step()) return std::nullopt;
    return select.column_text(0);
  } catch (const std::exception& e) {
    throw SqliteStoreError(SqliteStoreError::Kind::kBackend,
                           std::string("lookup_public_key: ") + e.what());
  }
}

LiveFederationKeys sample_live_public_keys(Connection& connection, std::size_t limit) {
  try {
    LiveFederationKeys keys;
    {
      Statement count = connection.prepare(kCountSql);
      if (count.step()) {
        const std::int64_t n = count.column_int64(0);
        keys.count = n > 0 ? static_cast<std::uint64_t>(n) : 0;
      }
    }
    Statement sample = connection.prepare(kSampleSql);
    // SQLite takes a negative LIMIT as unbounded, so a size_t above the int64 maximum is clamped
    // before the cast instead of wrapping below zero.
    const std::size_t cap = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    sample.bind(1, static_cast<std::int64_t>(limit < cap ? limit : cap));
    while (sample.step()) keys.key_ids.push_back(sample.column_text(0));
    return keys;
  } catch (const std::exception& e) {
    throw SqliteStoreError(SqliteStoreError::Kind::kBackend,
                           std::string("sample_public_keys: ") + e.what());
  }
}

}  // namespace fenra::store::sqlite
