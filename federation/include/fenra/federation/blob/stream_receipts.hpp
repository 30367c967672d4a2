#pragma once

// The stored signed tree heads of streams and the subscribers' delivery receipts of their
// chunks: the rows and the statement layer beneath them. Signatures, roots against the chunk
// log and key ids are checked by the caller before a put; the store enforces only what needs
// the stored rows: one head per (stream, tree size), one receipt per (stream, subscriber, k), a
// receipt only against a root published at a tree size of at least k. Rows are only ever added:
// an identical re-put changes nothing, a conflicting one is refused (BlobError invalid argument).
//
// Threads: every operation is const and may be called from any thread at once; a store
// serializes its own writes so that the conflict re-reads see the row that won.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation {

// One signed tree head as it is put. `signature_blob` is the producer's serialized hybrid
// signature; `witness_signatures` a JSON array text ("[]" without witnesses).
struct StreamTreeHeadRow {
  std::string stream_id;
  std::uint64_t tree_size = 0;
  BlobHash root_hash{};
  base::Instant signed_at;
  std::string producer_key_id;
  BlobBytes signature_blob;
  std::string witness_signatures = "[]";
  bool operator==(const StreamTreeHeadRow&) const = default;
};

// One delivery receipt as it is put: `subscriber_key_id` received the stream up to `k` under
// key epoch `epoch`, committing to `chunk_root`. `signature_blob` is the subscriber's
// serialized hybrid signature.
struct DeliveryReceiptRow {
  std::string stream_id;
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;
  std::uint64_t k = 0;
  BlobHash chunk_root{};
  BlobBytes signature_blob;
  bool operator==(const DeliveryReceiptRow&) const = default;
};

// A listed receipt with the instant this node stored it.
struct StoredDeliveryReceipt {
  DeliveryReceiptRow receipt;
  base::Instant received_at;
  bool operator==(const StoredDeliveryReceipt&) const = default;
};

class StreamReceiptStore {
 public:
  virtual ~StreamReceiptStore() = default;

  // Stores the head unless (stream, tree size) holds one. A held head with the same root leaves
  // the first row as it was; with another root: invalid argument "put_stream_sth: equivocation
  // — an STH at stream={stream_id} tree_size={tree_size} already exists with a different root".
  // A tree size beyond the signed 64-bit range is invalid argument "put_stream_sth: tree_size
  // exceeds i64". Earlier heads are not compared: a smaller new size is stored too.
  virtual void put_stream_sth(const StreamTreeHeadRow& head) const = 0;
  // The stream's head of the largest tree size, or none.
  virtual std::optional<StreamTreeHeadRow> latest_stream_sth(std::string_view stream_id) const = 0;

  // Stores the receipt with `received_at` unless (stream, subscriber, k) holds one. Refusals,
  // all invalid argument and all leaving nothing written: k, then epoch, beyond the signed 64-bit
  // range; no head of the stream whose root is `chunk_root` at a tree size of at least k; a held
  // receipt of the same key with another root (subscriber equivocation). A held receipt with the
  // same root keeps its first epoch, signature and received_at.
  virtual void put_delivery_receipt(const DeliveryReceiptRow& receipt,
                                    const base::Instant& received_at) const = 0;
  // At most `limit` receipts of the stream, ascending by k, then subscriber key id in byte
  // order; a negative limit places no bound. One undecodable row fails the whole listing.
  virtual std::vector<StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view stream_id, std::int64_t limit) const = 0;
};

}  // namespace fenra::federation
