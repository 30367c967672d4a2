// Stream tree heads and delivery receipts on PostgreSQL.

#include <algorithm>
#include <string>
#include <utility>

#include "blob/statements.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/blob/stream_receipt_rules.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"

namespace fenra::store::postgres {

using blob::column;
using blob::run;
using blob::take_client;
using blob::Transaction;
using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using store::blob::as_i64;
using store::blob::same_root;

namespace {

// Records signed tree heads and delivery receipts, each at most once per key, and reads them back.
// Both writes insert with DO NOTHING; when a row is already there, its root is read again and
// compared, so a repeat with the same root succeeds and a different root is refused as
// equivocation. A receipt also needs a tree head of its stream that already published its root, so
// heads must be stored before the receipts that rely on them. Only a write that inserted a row
// commits. The reads check each stored root's width before copying it.
constexpr std::string_view kInsertSth =
    "INSERT INTO fenralens.federation_stream_sth (stream_id, tree_size, epoch, root_hash, "
    "signed_at, producer_key_id, signature_blob, witness_signatures) VALUES ($1, $2, 0, $3, $4, "
    "$5, $6, $7) ON CONFLICT (stream_id, tree_size) DO NOTHING";
// Only the root is fetched for the comparison, so a repeated head whose signature or signing time
// differs still counts as the same head.
constexpr std::string_view kSthRootAt =
    "SELECT root_hash FROM fenralens.federation_stream_sth WHERE stream_id = $1 AND tree_size = "
    "$2";
// The latest head is the one with the largest tree_size, not the newest signed_at: a head of size
// 5 signed after one of size 8 does not replace it.
constexpr std::string_view kLatestSth =
    "SELECT tree_size, root_hash, signed_at, producer_key_id, signature_blob, witness_signatures "
    "FROM fenralens.federation_stream_sth WHERE stream_id = $1 ORDER BY tree_size DESC LIMIT 1";
// A head covers the receipt when it has the same root and a size of at least k. For k = 5, the
// root published at size 8 passes, while the same root published only at size 4 does not.
constexpr std::string_view kReceiptGate =
    "SELECT COUNT(*) AS published FROM fenralens.federation_stream_sth WHERE stream_id = $1 AND "
    "root_hash = $2 AND tree_size >= $3";
// The conflict key leaves out the epoch, so a second receipt by one subscriber for the same k
// meets the first even under another epoch.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO fenralens.federation_stream_delivery_receipts (stream_id, subscriber_key_id, "
    "epoch, k, chunk_root, signature_blob, received_at) VALUES ($1, $2, $3, $4, $5, $6, $7) ON "
    "CONFLICT (stream_id, subscriber_key_id, k) DO NOTHING";
constexpr std::string_view kReceiptRootAt =
    "SELECT chunk_root FROM fenralens.federation_stream_delivery_receipts WHERE stream_id = $1 "
    "AND subscriber_key_id = $2 AND k = $3";
// A negative limit places no bound, as SQLite reads one: LIMIT NULL is no limit here.
constexpr std::string_view kListReceipts =
    "SELECT stream_id, subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at FROM "
    "fenralens.federation_stream_delivery_receipts WHERE stream_id = $1 ORDER BY k ASC, "
    "subscriber_key_id COLLATE \"C\" ASC LIMIT $2";
// Every receipt of each stream of a JSON array, each stream's in the listing's order.
constexpr std::string_view kListReceiptsAmong =
    "SELECT stream_id, subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at FROM "
    "fenralens.federation_stream_delivery_receipts WHERE stream_id IN (SELECT "
    "jsonb_array_elements_text($1::jsonb)) ORDER BY stream_id, k ASC, subscriber_key_id COLLATE "
    "\"C\" ASC";

}  // namespace

PostgresStreamReceipts::PostgresStreamReceipts(std::shared_ptr<PostgresBackend> backend)
    : backend_(std::move(backend)) {}

void PostgresStreamReceipts::put_stream_sth(const federation::StreamTreeHeadRow& head) const {
  // Comes before any client is taken and before as_i64 turns the unsigned tree size into the
  // column's signed type.
  store::blob::check_tree_head_widths(head, "BIGINT");
  PgPool::Client client = take_client(*backend_, "put_stream_sth tx: ");
  Transaction tx(*client, "put_stream_sth tx");
  // Seven parameters fill eight columns, since the statement writes the epoch as a literal 0.
  const PgResult inserted =
      run(*client, "put_stream_sth insert", kInsertSth,
          {head.stream_id, as_i64(head.tree_size), PgParam::bytes(head.root_hash), head.signed_at,
           head.producer_key_id, PgParam::bytes(head.signature_blob), head.witness_signatures});
  // No affected row means this stream already has a head of this size, which leads to the re-read
  // below.
  if (inserted.affected() > 0) {
    tx.commit("put_stream_sth commit");
    return;
  }
  constexpr std::string_view kReread = "put_stream_sth conflict re-read";
  const PgResult read = run(*client, kReread, kSthRootAt, {head.stream_id, as_i64(head.tree_size)});
  if (read.rows() != 1) throw BlobError::backend(std::string(kReread) + ": the row is gone");
  const BlobBytes root = column(read, 0, "root_hash", &PgResult::bytes);
  // With equal roots the method returns without a commit: it wrote nothing, so the rollback loses
  // nothing. The first head's signature, time and witness signatures stay, and the new ones are
  // dropped.
  if (!same_root(root, head.root_hash)) throw store::blob::tree_head_equivocation(head);
}

std::optional<federation::StreamTreeHeadRow> PostgresStreamReceipts::latest_stream_sth(
    std::string_view stream_id) const {
  constexpr std::string_view kQuery = "latest_stream_sth query";
  PgPool::Client client = take_client(*backend_, std::string(kQuery) + ": ");
  const PgResult read = run(*client, kQuery, kLatestSth, {stream_id});
  // A stream without heads is an ordinary empty answer, whereas a head that is stored but fails a
  // check below throws.
  if (read.rows() == 0) return std::nullopt;
  federation::StreamTreeHeadRow head;
  head.stream_id = std::string(stream_id);
  const std::int64_t size = column(read, 0, "tree_size", &PgResult::int64);
  // Without this check a stored -1 would become 18446744073709551615 in the cast below.
  if (size < 0) throw BlobError::backend("latest_stream_sth: negative tree_size");
  head.tree_size = static_cast<std::uint64_t>(size);
  const BlobBytes root = column(read, 0, "root_hash", &PgResult::bytes);
  // The copy below takes its length from the stored value alone, so a longer one would run past
  // root_hash and a shorter one would leave its tail unset.
  if (root.size() != 32) throw store::blob::stored_root_width(root.size());
  std::copy(root.begin(), root.end(), head.root_hash.begin());
  // The column is a timestamptz, so only a value with no instant (an infinity) fails here.
  try {
    head.signed_at = read.instant(0, "signed_at");
  } catch (const PgError& error) {
    throw BlobError::backend(std::string("latest_stream_sth signed_at parse: ") + error.what());
  }
  head.producer_key_id = column(read, 0, "producer_key_id", &PgResult::text);
  head.signature_blob = column(read, 0, "signature_blob", &PgResult::bytes);
  head.witness_signatures = column(read, 0, "witness_signatures", &PgResult::text);
  return head;
}

// Runs the gate, the insert and, on a conflict, the re-read on one client in one transaction. An
// exception from any of them leaves before the commit, so a refused receipt stores nothing.
void PostgresStreamReceipts::put_delivery_receipt(const federation::DeliveryReceiptRow& receipt,
                                                  const base::Instant& received_at) const {
  store::blob::check_receipt_widths(receipt, "BIGINT");
  PgPool::Client client = take_client(*backend_, "put_delivery_receipt tx: ");
  Transaction tx(*client, "put_delivery_receipt tx");
  const PgResult gate =
      run(*client, "put_delivery_receipt STH JOIN", kReceiptGate,
          {receipt.stream_id, PgParam::bytes(receipt.chunk_root), as_i64(receipt.k)});
  // COUNT answers one row even when nothing matches, so row 0 can be read without a row check.
  if (column(gate, 0, "published", &PgResult::int64) == 0) {
    throw store::blob::receipt_root_unpublished(receipt);
  }
  const PgResult inserted = run(
      *client, "put_delivery_receipt insert", kInsertReceipt,
      {receipt.stream_id, receipt.subscriber_key_id, as_i64(receipt.epoch), as_i64(receipt.k),
       PgParam::bytes(receipt.chunk_root), PgParam::bytes(receipt.signature_blob), received_at});
  if (inserted.affected() > 0) {
    tx.commit("put_delivery_receipt commit");
    return;
  }
  constexpr std::string_view kReread = "put_delivery_receipt conflict re-read";
  const PgResult read = run(*client, kReread, kReceiptRootAt,
                            {receipt.stream_id, receipt.subscriber_key_id, as_i64(receipt.k)});
  if (read.rows() != 1) throw BlobError::backend(std::string(kReread) + ": the row is gone");
  const BlobBytes root = column(read, 0, "chunk_root", &PgResult::bytes);
  // As with tree heads, only the root decides. A repeat with the same root succeeds but keeps the
  // first receipt's epoch, signature and received_at.
  if (!same_root(root, receipt.chunk_root)) throw store::blob::receipt_equivocation(receipt);
}

namespace {

// The receipt of row `row` of a listing's result.
federation::StoredDeliveryReceipt decode_receipt(const PgResult& read, int row) {
  federation::StoredDeliveryReceipt stored;
  const BlobBytes root = column(read, row, "chunk_root", &PgResult::bytes);
  // Both listings decode through here, so one stored root of the wrong width fails the whole
  // listing instead of being skipped.
  if (root.size() != 32) throw store::blob::stored_root_width(root.size());
  stored.received_at = column(read, row, "received_at", &PgResult::instant);
  stored.receipt.stream_id = column(read, row, "stream_id", &PgResult::text);
  stored.receipt.subscriber_key_id = column(read, row, "subscriber_key_id", &PgResult::text);
  stored.receipt.epoch =
      store::blob::stored_counter(column(read, row, "epoch", &PgResult::int64), "epoch");
  stored.receipt.k = store::blob::stored_counter(column(read, row, "k", &PgResult::int64), "k");
  std::copy(root.begin(), root.end(), stored.receipt.chunk_root.begin());
  stored.receipt.signature_blob = column(read, row, "signature_blob", &PgResult::bytes);
  return stored;
}

}  // namespace

std::vector<federation::StoredDeliveryReceipt>
PostgresStreamReceipts::list_stored_delivery_receipts_for(std::string_view stream_id,
                                                          std::int64_t limit) const {
  constexpr std::string_view kQuery = "list_stored_delivery_receipts_for query";
  PgPool::Client client = take_client(*backend_, std::string(kQuery) + ": ");
  // A limit of -1 becomes an empty optional, bound as NULL, and lists everything; 0 is a real
  // bound and lists nothing; 10 lists the ten receipts with the lowest k, ties ordered by
  // subscriber.
  const std::optional<std::int64_t> bound =
      limit < 0 ? std::nullopt : std::optional<std::int64_t>(limit);
  const PgResult read = run(*client, kQuery, kListReceipts, {stream_id, bound});
  std::vector<federation::StoredDeliveryReceipt> answer;
  answer.reserve(static_cast<std::size_t>(read.rows()));
  for (int row = 0; row < read.rows(); ++row) answer.push_back(decode_receipt(read, row));
  return answer;
}

// Fetches the receipts of many streams with one statement and groups them by stream in the map.
// Unlike the single-stream listing it takes no limit, so the result grows with all the receipts of
// the named streams.
std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
PostgresStreamReceipts::list_stored_delivery_receipts_among(
    const std::vector<std::string>& stream_ids) const {
  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>> answer;
  // With no streams named, the empty map is answered without taking a client.
  if (stream_ids.empty()) return answer;
  base::json::Array streams;
  for (const std::string& stream : stream_ids) {
    // Indexing creates the entry, so a named stream without receipts still appears with an empty
    // list: for a and b where only a has receipts, b maps to an empty vector. A name given twice
    // shares one entry, and the IN test does not double its rows.
    answer[stream];
    streams.emplace_back(stream);
  }
  // Sending the names as one JSON text keeps the statement and its single parameter the same for
  // any number of streams.
  const std::string parameter = base::json::write_compact(base::json::Value(std::move(streams)));
  constexpr std::string_view kQuery = "list_stored_delivery_receipts_for query";
  PgPool::Client client = take_client(*backend_, std::string(kQuery) + ": ");
  const PgResult read = run(*client, kQuery, kListReceiptsAmong, {parameter});
  for (int row = 0; row < read.rows(); ++row) {
    federation::StoredDeliveryReceipt stored = decode_receipt(read, row);
    std::string stream = stored.receipt.stream_id;
    // Rows arrive ordered by k and then subscriber within each stream, so appending keeps that
    // order in each list.
    answer[stream].push_back(std::move(stored));
  }
  return answer;
}

}  // namespace fenra::store::postgres
