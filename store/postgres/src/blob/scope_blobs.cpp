// The scope-blob symbols on PostgreSQL: put and get of one caller-sealed symbol by (record id,
// symbol index), each one autocommit statement on a pooled client. The put's insert-if-absent
// lets the primary key settle concurrent writers of one symbol: exactly one row is stored and
// every writer succeeds. admitted_at and last_accessed_at take the server's clock: the put
// leaves both to their defaults, the get's one UPDATE moves last_accessed_at and returns the
// row, so touch and read cannot be split by another write.

#include "fenra/store/common/blob/scope_blobs.hpp"

#include <cstdint>
#include <optional>

#include "blob/statements.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/blob/scope_blobs.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kPut =
    "INSERT INTO fenralens.federation_scope_blobs (record_id, symbol_index, nonce, ciphertext, "
    "tag, group_dek_epoch) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (record_id, "
    "symbol_index) DO NOTHING";
constexpr std::string_view kTouchAndRead =
    "UPDATE fenralens.federation_scope_blobs SET last_accessed_at = now() WHERE record_id = $1 "
    "AND symbol_index = $2 RETURNING symbol_index, nonce, ciphertext, tag, group_dek_epoch";

}  // namespace

federation::ScopeBlobRow blob::decode_scope_blob_row(const PgResult& result, int row) {
  federation::ScopeBlobRow out;
  out.symbol_index =
      store::blob::stored_scope_symbol_index(column(result, row, "symbol_index", &PgResult::int32));
  out.nonce = store::blob::stored_scope_nonce(column(result, row, "nonce", &PgResult::bytes));
  out.ciphertext = column(result, row, "ciphertext", &PgResult::bytes);
  out.tag = store::blob::stored_scope_tag(column(result, row, "tag", &PgResult::bytes));
  out.group_dek_epoch =
      store::blob::stored_scope_epoch(column(result, row, "group_dek_epoch", &PgResult::int64));
  return out;
}

void PostgresBlobStorage::put_scope_blob(const federation::ScopeRecordId& record_id,
                                         std::uint16_t symbol_index,
                                         const federation::ScopeBlobNonce& nonce,
                                         std::span<const std::uint8_t> ciphertext,
                                         const federation::ScopeBlobTag& tag,
                                         const federation::GroupDekRef& group_dek_ref) const {
  // The key id is not kept: only the epoch names the key a reader must find.
  const std::int64_t epoch = store::blob::scope_blob_epoch_to_i64(
      group_dek_ref.epoch, federation::SizeColumn::PostgresBigint);
  PgPool::Client client = blob::take_client(*backend_);
  blob::run(*client, "put_scope_blob", kPut,
            {PgParam::bytes(record_id), static_cast<std::int64_t>(symbol_index),
             PgParam::bytes(nonce), PgParam::bytes(ciphertext), PgParam::bytes(tag), epoch});
}

std::optional<federation::ScopeBlobSymbol> PostgresBlobStorage::get_scope_blob(
    const federation::ScopeRecordId& record_id, std::uint16_t symbol_index) const {
  constexpr std::string_view kContext = "get_scope_blob";
  PgPool::Client client = blob::take_client(*backend_);
  const PgResult result =
      blob::run(*client, kContext, kTouchAndRead,
                {PgParam::bytes(record_id), static_cast<std::int64_t>(symbol_index)});
  if (!blob::at_most_one(result, kContext)) return std::nullopt;
  return blob::decode_scope_blob_row(result);
}

}  // namespace fenra::store::postgres
