/*
 * Serves public keys whose validity has not ended, one by id or a sample of ids with a total. The
 * functions taking a Connection do the SQL; those taking a SqliteBackend run them as reader tasks
 * and turn SqliteError into StoreError, prefixed with the operation's name.
 */
#include "sql/key_verifying_reads.hpp"

#include <algorithm>
#include <limits>

#include "fenra/base/encoding.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

namespace {

// julianday gives NULL for text it cannot read, and the comparison is then not true, so a key with
// an unreadable end date counts as expired.
#define FENRA_UNEXPIRED "valid_until IS NULL OR julianday(valid_until) > julianday('now')"

// The parentheses are required: AND binds tighter than OR, so without them another key's row with
// a future end date would match as well.
constexpr std::string_view kSelectUnexpiredPubkey =
    "SELECT pubkey_ed25519_base64 FROM federation_keys WHERE key_id = ?1 AND (" FENRA_UNEXPIRED ")";
constexpr std::string_view kCountUnexpired =
    "SELECT COUNT(*) FROM federation_keys WHERE " FENRA_UNEXPIRED;
constexpr std::string_view kSampleUnexpired =
    "SELECT key_id FROM federation_keys WHERE " FENRA_UNEXPIRED " ORDER BY key_id LIMIT ?1";

#undef FENRA_UNEXPIRED

StoreError backend_error(std::string message) { return StoreError::backend(std::move(message)); }

}  // namespace

std::optional<std::string> select_unexpired_pubkey(Connection& connection,
                                                   std::string_view key_id) {
  Statement statement = connection.prepare(kSelectUnexpiredPubkey);
  statement.bind(1, key_id);
  if (!statement.step()) return std::nullopt;
  return statement.column_text(0);
}

// The count covers all unexpired keys and the limit applies only to the ids: five keys with limit
// 2 give count 5 and two ids.
PublicKeySample select_public_key_sample(Connection& connection, std::int64_t limit) {
  PublicKeySample sample;
  {
    Statement count = connection.prepare(kCountUnexpired);
    if (count.step())
      sample.count = static_cast<std::uint64_t>(std::max<std::int64_t>(count.column_int64(0), 0));
  }
  Statement list = connection.prepare(kSampleUnexpired);
  list.bind(1, limit);
  while (list.step()) sample.key_ids.push_back(list.column_text(0));
  return sample;
}

std::optional<std::array<std::uint8_t, 32>> lookup_unexpired_ed25519_key(SqliteBackend& backend,
                                                                         std::string_view key_id) {
  std::optional<std::string> text;
  try {
    text = backend.run_reader_task(
        [&](Connection& connection) { return select_unexpired_pubkey(connection, key_id); });
  } catch (const SqliteError& error) {
    throw backend_error(std::string("lookup_public_key: ") + error.what());
  }
  if (!text) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(*text);
  } catch (const base::EncodingError& error) {
    throw backend_error(std::string("public_key_base64 decode: ") + error.what());
  }
  // The length must be checked before the copy, which would otherwise run past the end of the
  // 32-byte array.
  if (bytes.size() != 32) {
    throw backend_error("public_key_base64 wrong length: got " + std::to_string(bytes.size()) +
                        ", expected 32");
  }
  std::array<std::uint8_t, 32> key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

PublicKeySample sample_public_keys(SqliteBackend& backend, std::uint64_t limit) {
  // Clamping matters because a larger unsigned value would turn negative, and SQLite treats a
  // negative LIMIT as no limit.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
  try {
    return backend.run_reader_task(
        [&](Connection& connection) { return select_public_key_sample(connection, bound); });
  } catch (const SqliteError& error) {
    throw backend_error(std::string("sample_public_keys: ") + error.what());
  }
}

}  // namespace fenra::store::sqlite
