#pragma once

// The SQLite store's stream tree heads and delivery receipts (federation_stream_sth,
// federation_stream_delivery_receipts). The puts run on the writer under its mutex, each in one
// "BEGIN DEFERRED" transaction that commits only when a row was added; every other way out rolls
// back. The reads are pure, on a reader (the writer when the store has none). A SQLite failure
// is BlobError backend "{operation} {stage}: {SQLite message}" for the puts' stages and
// "{operation} query: {SQLite message}" for the reads.
//
// Threads: const operations, any thread; the only shared state is the backend's.

#include <map>
#include <memory>

#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {

class SqliteStreamReceipts final : public federation::StreamReceiptStore {
 public:
  explicit SqliteStreamReceipts(std::shared_ptr<SqliteBackend> backend);

  void put_stream_sth(const federation::StreamTreeHeadRow& head) const override;
  std::optional<federation::StreamTreeHeadRow> latest_stream_sth(
      std::string_view stream_id) const override;
  void put_delivery_receipt(const federation::DeliveryReceiptRow& receipt,
                            const base::Instant& received_at) const override;
  std::vector<federation::StoredDeliveryReceipt> list_stored_delivery_receipts_for(
      std::string_view stream_id, std::int64_t limit) const override;
  // Every receipt of each stream, as the listing above answers it without a limit: one
  // statement for all of them.
  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
  list_stored_delivery_receipts_among(const std::vector<std::string>& stream_ids) const;

 private:
  std::shared_ptr<SqliteBackend> backend_;
};

}  // namespace fenra::store::sqlite
