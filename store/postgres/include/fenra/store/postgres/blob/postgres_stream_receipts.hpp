#pragma once

// The PostgreSQL store's stream tree heads and delivery receipts (fenralens.federation_stream_sth,
// fenralens.federation_stream_delivery_receipts), with the texts of the SQLite store. Each put is
// one transaction on a pooled client that commits only when a row was added. Under read
// committed, an insert that meets a concurrent put of the same key waits for it to end, and the
// conflict re-read that follows sees the row that won.
//
// Threads: const operations, any thread; the only shared state is the backend's pool.

#include <map>
#include <memory>

#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

class PostgresStreamReceipts final : public federation::StreamReceiptStore {
 public:
  explicit PostgresStreamReceipts(std::shared_ptr<PostgresBackend> backend);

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
  std::shared_ptr<PostgresBackend> backend_;
};

}  // namespace fenra::store::postgres
