// The scope-blob symbols on SQLite: put and get of one caller-sealed symbol by (record id,
// symbol index). Both are one job on the writer under its mutex, without a transaction: the
// put is one autocommit insert-if-absent, so of two puts of one symbol the first to take the
// writer is kept; the get's touch and its read share one hold of the writer, so no other write
// falls between them. A get that fails after its touch leaves the touch in place.

#include "fenra/store/common/blob/scope_blobs.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/sql/common.hpp"

namespace fenra::store::sqlite {

namespace {

constexpr std::string_view kPut =
    "INSERT INTO federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, tag, "
    "group_dek_epoch, admitted_at, last_accessed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
    "ON CONFLICT (record_id, symbol_index) DO NOTHING";
constexpr std::string_view kTouch =
    "UPDATE federation_scope_blobs SET last_accessed_at = ?3 WHERE record_id = ?1 AND "
    "symbol_index = ?2";
constexpr std::string_view kRead =
    "SELECT symbol_index, nonce, ciphertext, tag, group_dek_epoch FROM federation_scope_blobs "
    "WHERE record_id = ?1 AND symbol_index = ?2";

// The row of kRead, its columns checked in order; the first out of shape ends the decoding.
federation::ScopeBlobSymbol decode_scope_blob_row(const Statement& row) {
  federation::ScopeBlobSymbol out;
  out.symbol_index = store::blob::stored_scope_symbol_index(integer_column(row, 0));
  out.nonce = store::blob::stored_scope_nonce(blob_column(row, 1));
  out.ciphertext = blob_column(row, 2);
  out.tag = store::blob::stored_scope_tag(blob_column(row, 3));
  out.group_dek_epoch = store::blob::stored_scope_epoch(integer_column(row, 4));
  return out;
}

}  // namespace

void SqliteBlobStorage::put_scope_blob(const federation::ScopeRecordId& record_id,
                                       std::uint16_t symbol_index,
                                       const federation::ScopeBlobNonce& nonce,
                                       std::span<const std::uint8_t> ciphertext,
                                       const federation::ScopeBlobTag& tag,
                                       const federation::GroupDekRef& group_dek_ref) const {
  // The key id is not kept: only the epoch names the key a reader must find.
  const std::int64_t epoch = store::blob::scope_blob_epoch_to_i64(
      group_dek_ref.epoch, federation::SizeColumn::SqliteInteger);
  const std::string now = stored_instant_text(base::Instant::now());
  write_operation("put_scope_blob", [&](Connection& writer) {
    Statement insert = prepare_with_parameters(writer, kPut, 7);
    insert.bind_blob(1, record_id)
        .bind(2, static_cast<std::int64_t>(symbol_index))
        .bind_blob(3, nonce)
        .bind_blob(4, ciphertext)
        .bind_blob(5, tag)
        .bind(6, epoch)
        .bind(7, now);
    insert.run();
  });
}

std::optional<federation::ScopeBlobSymbol> SqliteBlobStorage::get_scope_blob(
    const federation::ScopeRecordId& record_id, std::uint16_t symbol_index) const {
  const std::string now = stored_instant_text(base::Instant::now());
  const auto index = static_cast<std::int64_t>(symbol_index);
  return write_operation("get_scope_blob",
                         [&](Connection& writer) -> std::optional<federation::ScopeBlobSymbol> {
                           {
                             Statement touch = prepare_with_parameters(writer, kTouch, 3);
                             touch.bind_blob(1, record_id).bind(2, index).bind(3, now);
                             touch.run();
                           }
                           Statement read = prepare_with_parameters(writer, kRead, 2);
                           read.bind_blob(1, record_id).bind(2, index);
                           if (!read.step()) return std::nullopt;
                           return decode_scope_blob_row(read);
                         });
}

}  // namespace fenra::store::sqlite
