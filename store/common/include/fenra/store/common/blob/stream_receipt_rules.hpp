#pragma once

// The refusals the relational stores share for stream tree heads and delivery receipts, worded
// once so that SQLite and PostgreSQL answer the same texts. Columns are signed 64-bit: a value
// beyond that range is refused before any statement runs rather than stored wrapped.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fenra/federation/blob/stream_receipts.hpp"

namespace fenra::store::blob {

inline bool fits_i64(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// A value already checked by fits_i64, as the column binds it.
inline std::int64_t as_i64(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// A stored root read back against the one a re-put names: another length is another root.
inline bool same_root(const federation::BlobBytes& stored, const federation::BlobHash& wanted) {
  return stored.size() == wanted.size() && std::equal(stored.begin(), stored.end(), wanted.begin());
}

// `column_type` is the store's own word for the tree_size column ("INTEGER", "BIGINT"): the
// refusal names the type the size would not fit.
inline void check_tree_head_widths(const federation::StreamTreeHeadRow& head,
                                   std::string_view column_type) {
  if (!fits_i64(head.tree_size)) {
    throw federation::BlobError::invalid_argument(
        "put_stream_sth: tree_size exceeds i64 \u2014 federation_stream_sth.tree_size is " +
        std::string(column_type));
  }
}

// A stored root (a tree head's root_hash or a receipt's chunk_root) of another length than a
// SHA-256: the row was not written by these stores.
inline federation::BlobError stored_root_width(std::size_t length) {
  return federation::BlobError::backend("stream-sth root_hash column expected 32 bytes, got " +
                                        std::to_string(length));
}

// k is checked before epoch: a receipt too wide in both is reported by its k. `column_type`
// as for check_tree_head_widths.
inline void check_receipt_widths(const federation::DeliveryReceiptRow& receipt,
                                 std::string_view column_type) {
  if (!fits_i64(receipt.k)) {
    throw federation::BlobError::invalid_argument(
        "put_delivery_receipt: k exceeds i64 \u2014 federation_stream_delivery_receipts.k is " +
        std::string(column_type));
  }
  if (!fits_i64(receipt.epoch)) {
    throw federation::BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64");
  }
}

inline federation::BlobError tree_head_equivocation(const federation::StreamTreeHeadRow& head) {
  return federation::BlobError::invalid_argument(
      "put_stream_sth: equivocation \u2014 an STH at stream=" + head.stream_id +
      " tree_size=" + std::to_string(head.tree_size) + " already exists with a different root");
}

inline federation::BlobError receipt_root_unpublished(
    const federation::DeliveryReceiptRow& receipt) {
  return federation::BlobError::invalid_argument(
      "put_delivery_receipt: no published STH for stream=" + receipt.stream_id +
      " matches the acknowledged chunk_root at tree_size >= " + std::to_string(receipt.k) +
      " (a subscriber cannot acknowledge an unpublished root)");
}

inline federation::BlobError receipt_equivocation(const federation::DeliveryReceiptRow& receipt) {
  return federation::BlobError::invalid_argument(
      "put_delivery_receipt: subscriber equivocation \u2014 a receipt for stream=" +
      receipt.stream_id + " subscriber=" + receipt.subscriber_key_id +
      " k=" + std::to_string(receipt.k) + " already exists with a different chunk_root");
}

// A stored counter read back: negative only when a row was written by something other than
// these stores.
inline std::uint64_t stored_counter(std::int64_t value, std::string_view what) {
  if (value < 0) {
    throw federation::BlobError::backend("list_stored_delivery_receipts_for: negative " +
                                         std::string(what));
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace fenra::store::blob
