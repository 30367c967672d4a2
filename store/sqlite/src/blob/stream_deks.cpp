// The stream DEK epochs and grants of SqliteBlobStorage. The reads are each one job on a reader
// (the writer when the store has none) without a transaction of their own: the three
// statements of stream_key_state may therefore see different commits of a concurrent writer.
// A grant set is written in one transaction on the writer, so readers see none or all of it.

#include <limits>
#include <algorithm>
#include <string>
#include <utility>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "sql/key_grants.hpp"
#include "sql/stream_keys.hpp"

namespace fenra::store::sqlite {

std::vector<SqliteBlobStorage::StreamDekEpoch> SqliteBlobStorage::stream_dek_list(
    std::string_view stream_id) const {
  return read_operation("stream_dek_list", [id = std::string(stream_id)](Connection& connection) {
    return list_stream_deks(connection, id);
  });
}

std::vector<SqliteBlobStorage::StreamDekEpoch> SqliteBlobStorage::stream_dek_list_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  if (recipient_key_ids.empty()) return {};
  return read_operation(
      "stream_dek_list_for_recipients",
      [scope = std::string(cohort_scope), recipients = recipient_key_ids](Connection& connection) {
        return list_stream_deks_for_recipients(connection, scope, recipients);
      });
}

SqliteBlobStorage::StreamKeyState SqliteBlobStorage::stream_key_state(
    std::string_view stream_id) const {
  return read_operation("stream_key_state", [id = std::string(stream_id)](Connection& connection) {
    StreamKeyState state;
    state.latest_epoch = latest_stream_dek(connection, id);
    state.has_chunks = stream_has_chunks(connection, id);
    state.owner_key_id = stream_owner(connection, id);
    return state;
  });
}

SqliteBlobStorage::StreamDekEpoch SqliteBlobStorage::stream_dek_insert(
    const StreamDekEpoch& row) const {
  if (row.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw federation::BlobError::invalid_argument("stream epoch exceeds i64");
  }
  std::optional<StreamDekEpoch> stored =
      write_operation("stream_dek_insert", [&](Connection& connection) {
        // Insert and re-read in one transaction: a racing writer's row is the one answered.
        Transaction transaction(connection, Transaction::Begin::kImmediate);
        insert_stream_dek(connection, row);
        std::optional<StreamDekEpoch> read =
            stream_dek_at(connection, row.stream_id, static_cast<std::int64_t>(row.epoch));
        transaction.commit();
        return read;
      });
  if (!stored) {
    throw federation::BlobError::backend("stream_dek_insert: the row is absent right after its "
                                         "insert");
  }
  return std::move(*stored);
}

std::vector<SqliteBlobStorage::StreamDekGrant> SqliteBlobStorage::stream_dek_grants(
    std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id) const {
  return read_operation("stream_dek_grants",
                        [id = std::string(stream_id), epoch,
                         sealer = std::string(sealer_key_id)](Connection& connection) {
                          return list_stream_dek_grants(connection, id, epoch, sealer);
                        });
}

std::optional<federation::WrappedDek> SqliteBlobStorage::get_at_rest_grant(
    const BlobHash& at_rest_sha256, std::string_view recipient_key_id) const {
  std::optional<WrappedKey> row = read_operation(
      ReadKind::kRows, "get_at_rest_grant",
      [sha = at_rest_sha256, recipient = std::string(recipient_key_id)](Connection& connection) {
        return sqlite::get_at_rest_grant(connection, sha, recipient);
      });
  if (!row) return std::nullopt;
  return federation::WrappedDek{std::move(row->wrap_algorithm), std::move(row->wrapped_dek)};
}

std::uint64_t SqliteBlobStorage::stream_dek_put_grants(
    std::string_view stream_id, std::int64_t epoch, std::string_view sealer_key_id,
    std::string_view cohort_scope, const std::vector<StreamDekGrant>& wraps) const {
  return write_operation("stream_dek_put_grants", [&](Connection& connection) {
    // Rolls the whole set back on any failure.
    Transaction transaction(connection, Transaction::Begin::kImmediate);
    std::uint64_t stored = 0;
    for (const StreamDekGrant& wrap : wraps) {
      if (insert_stream_dek_grant(connection, stream_id, epoch, sealer_key_id, cohort_scope,
                                  wrap)) {
        ++stored;
      }
    }
    transaction.commit();
    return stored;
  });
}

std::vector<std::string> SqliteBlobStorage::list_at_rest_grant_recipients(
    const BlobHash& at_rest_sha256) const {
  return read_operation("list_at_rest_grant_recipients",
                        [sha = at_rest_sha256](Connection& connection) {
                          return sqlite::list_at_rest_grant_recipients(connection, sha);
                        });
}

std::vector<BlobHash> SqliteBlobStorage::list_at_rest_blobs_for_recipients(
    std::string_view cohort_scope, const std::vector<std::string>& recipient_key_ids) const {
  if (recipient_key_ids.empty()) return {};
  std::vector<BlobBytes> stored = read_operation(
      "list_at_rest_blobs_for_recipients",
      [scope = std::string(cohort_scope), recipients = recipient_key_ids](Connection& connection) {
        return sqlite::list_at_rest_blobs_for_recipients(connection, scope, recipients);
      });
  // A stored address of another length is corrupt state: refused, never cut or padded into a
  // hash that names some other blob.
  std::vector<BlobHash> hashes;
  hashes.reserve(stored.size());
  for (const BlobBytes& bytes : stored) {
    if (bytes.size() != 32) {
      throw federation::BlobError::backend("list_at_rest_blobs_for_recipients: at_rest_sha256 is " +
                                           std::to_string(bytes.size()) + " bytes, expected 32");
    }
    BlobHash hash{};
    std::copy(bytes.begin(), bytes.end(), hash.begin());
    hashes.push_back(hash);
  }
  return hashes;
}

}  // namespace fenra::store::sqlite
