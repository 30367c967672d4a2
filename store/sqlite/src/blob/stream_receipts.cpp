// Stream tree heads and delivery receipts on SQLite. The conflict re-reads rely on the writer
// mutex: no other put of any stream runs between an insert that added nothing and the read of
// the row that was there first.

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/store/common/blob/stream_receipt_rules.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/sql/common.hpp"
#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using store::blob::as_i64;
using store::blob::same_root;

// The epoch column is always written as 0. A stream has at most one head per tree size, so a
// second head of the same size adds nothing and put_stream_sth compares the roots instead.
constexpr std::string_view kInsertSth =
    "INSERT INTO federation_stream_sth (stream_id, tree_size, epoch, root_hash, signed_at, "
    "producer_key_id, signature_blob, witness_signatures) VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT (stream_id, tree_size) DO NOTHING";
constexpr std::string_view kSthRootAt =
    "SELECT root_hash FROM federation_stream_sth WHERE stream_id = ?1 AND tree_size = ?2";
// Latest means the largest tree size, not the most recent signed_at.
constexpr std::string_view kLatestSth =
    "SELECT tree_size, root_hash, signed_at, producer_key_id, signature_blob, witness_signatures "
    "FROM federation_stream_sth WHERE stream_id = ?1 ORDER BY tree_size DESC LIMIT 1";
// Counts the heads that carry the receipt's root and cover at least k chunks. For k = 10, a head
// of size 12 with that root counts and one of size 9 does not.
constexpr std::string_view kReceiptGate =
    "SELECT COUNT(*) FROM federation_stream_sth WHERE stream_id = ?1 AND root_hash = ?2 AND "
    "tree_size >= ?3";
// The epoch is not part of the conflict key: one subscriber has one receipt per stream and k,
// whichever epoch it names.
constexpr std::string_view kInsertReceipt =
    "INSERT INTO federation_stream_delivery_receipts (stream_id, subscriber_key_id, epoch, k, "
    "chunk_root, signature_blob, received_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT "
    "(stream_id, subscriber_key_id, k) DO NOTHING";
constexpr std::string_view kReceiptRootAt =
    "SELECT chunk_root FROM federation_stream_delivery_receipts WHERE stream_id = ?1 AND "
    "subscriber_key_id = ?2 AND k = ?3";
constexpr std::string_view kListReceipts =
    "SELECT stream_id, subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at FROM "
    "federation_stream_delivery_receipts WHERE stream_id = ?1 ORDER BY k ASC, subscriber_key_id "
    "ASC LIMIT ?2";
// Every receipt of each stream of a JSON array, each stream's in the listing's order.
constexpr std::string_view kListReceiptsAmong =
    "SELECT stream_id, subscriber_key_id, epoch, k, chunk_root, signature_blob, received_at FROM "
    "federation_stream_delivery_receipts WHERE stream_id IN (SELECT value FROM json_each(?1)) "
    "ORDER BY stream_id, k ASC, subscriber_key_id ASC";

// Runs one stage of an operation; a SQLite or column failure becomes BlobError backend
// "{label}: {message}". Refusals the stage throws itself pass unchanged.
template <typename F>
decltype(auto) stage(std::string_view label, F&& fn) {
  // Only these two error types are relabelled. Code inside a stage that can throw others, such as
  // a time parse, has to turn them into BlobError itself.
  try {
    return std::forward<F>(fn)();
  } catch (const SqliteError& error) {
    throw BlobError::backend(std::string(label) + ": " + error.what());
  } catch (const RowError& error) {
    throw BlobError::backend(std::string(label) + ": " + error.what());
  }
}

// The stored 32-byte value of a conflict re-read; a missing row is the re-read's failure too.
BlobBytes stored_root(Connection& connection, std::string_view sql, std::string_view label,
                      const std::string& stream_id, std::int64_t key,
                      const std::string* subscriber) {
  // Works for both tables. Without a subscriber the statement takes (stream, key), as kSthRootAt
  // does; with one it takes (stream, subscriber, key), as kReceiptRootAt does, so the key moves
  // from ?2 to ?3. The SQL passed in must match that choice.
  return stage(label, [&] {
    Statement select = prepare_with_parameters(connection, sql, subscriber ? 3 : 2);
    select.bind(1, stream_id);
    if (subscriber) {
      select.bind(2, *subscriber);
      select.bind(3, key);
    } else {
      select.bind(2, key);
    }
    // A BlobError passes through stage without a label, so the label is added by hand here.
    if (!select.step()) throw BlobError::backend(std::string(label) + ": the row is gone");
    // Returned at whatever length it was stored; the caller's same_root compares it with the root
    // that was offered.
    return blob_column(select, 0);
  });
}

}  // namespace

SqliteStreamReceipts::SqliteStreamReceipts(std::shared_ptr<SqliteBackend> backend)
    : backend_(std::move(backend)) {}

// Storing a head can be repeated. With root A stored at size 8, sending size 8 and root A again
// succeeds without a write, and the signatures of the repeat are dropped; size 8 with root B
// throws tree_head_equivocation.
void SqliteStreamReceipts::put_stream_sth(const federation::StreamTreeHeadRow& head) const {
  // Checked before the writer task starts, so a head that does not fit never occupies the writer,
  // and as_i64 below gets values that have passed the check.
  store::blob::check_tree_head_widths(head, "INTEGER");
  const std::string signed_at = base::format_rfc3339_offset(head.signed_at);
  backend_->run_writer_task([&](Connection& connection) {
    // Held by pointer so that it can be opened inside a stage, which labels a failure to begin,
    // and still live until the task ends.
    auto transaction =
        stage("put_stream_sth tx", [&] { return std::make_unique<Transaction>(connection); });
    // changes() is read right after the insert, because another write on this connection would
    // replace its value.
    const std::int64_t inserted = stage("put_stream_sth insert", [&] {
      Statement insert = prepare_with_parameters(connection, kInsertSth, 7);
      insert.bind(1, head.stream_id);
      insert.bind(2, as_i64(head.tree_size));
      insert.bind_blob(3, head.root_hash);
      insert.bind(4, signed_at);
      insert.bind(5, head.producer_key_id);
      insert.bind_blob(6, head.signature_blob);
      insert.bind(7, head.witness_signatures);
      insert.step();
      return connection.changes();
    });
    if (inserted > 0) {
      stage("put_stream_sth commit", [&] { transaction->commit(); });
      return;
    }
    // The transaction is not committed on this path. It added nothing, so the rollback when it
    // goes out of scope loses nothing.
    const BlobBytes root = stored_root(connection, kSthRootAt, "put_stream_sth conflict re-read",
                                       head.stream_id, as_i64(head.tree_size), nullptr);
    if (!same_root(root, head.root_hash)) throw store::blob::tree_head_equivocation(head);
  });
}

std::optional<federation::StreamTreeHeadRow> SqliteStreamReceipts::latest_stream_sth(
    std::string_view stream_id) const {
  return stage("latest_stream_sth query", [&] {
    return backend_->run_reader_task(
        [&](Connection& connection) -> std::optional<federation::StreamTreeHeadRow> {
          Statement select = prepare_with_parameters(connection, kLatestSth, 1);
          select.bind(1, stream_id);
          if (!select.step()) return std::nullopt;
          federation::StreamTreeHeadRow head;
          // The query does not select the stream id, so it is taken from the argument.
          head.stream_id = std::string(stream_id);
          const std::int64_t size = integer_column(select, 0);
          // Refused before the cast, which would turn -1 into 18446744073709551615 and present it
          // as a huge tree.
          if (size < 0) throw BlobError::backend("latest_stream_sth: negative tree_size");
          head.tree_size = static_cast<std::uint64_t>(size);
          const BlobBytes root = blob_column(select, 1);
          // root_hash has a fixed size, so this check must stay ahead of the copy: a longer value
          // would be written past its end, and a shorter one would leave the tail unset.
          if (root.size() != 32) throw store::blob::stored_root_width(root.size());
          std::copy(root.begin(), root.end(), head.root_hash.begin());
          // stage does not catch a parse error, so it is turned into a backend error here.
          try {
            head.signed_at = base::parse_rfc3339(text_at(select, 2, "signed_at"));
          } catch (const base::InstantParseError& error) {
            throw BlobError::backend(std::string("latest_stream_sth signed_at parse: ") +
                                     error.what());
          }
          head.producer_key_id = text_at(select, 3, "producer_key_id");
          head.signature_blob = blob_column(select, 4);
          head.witness_signatures = text_at(select, 5, "witness_signatures");
          return head;
        });
  });
}

// A receipt is stored only if its root was published in a tree head of the stream. The gate runs
// first for repeats too, so a root that was never published is reported as such and not as a
// conflict.
void SqliteStreamReceipts::put_delivery_receipt(const federation::DeliveryReceiptRow& receipt,
                                                const base::Instant& received_at) const {
  store::blob::check_receipt_widths(receipt, "INTEGER");
  const std::string received = base::format_rfc3339_offset(received_at);
  backend_->run_writer_task([&](Connection& connection) {
    auto transaction =
        stage("put_delivery_receipt tx", [&] { return std::make_unique<Transaction>(connection); });
    // The gate and the insert share one transaction on the writer, so the head that lets the
    // receipt in is still there when the row is added.
    const std::int64_t published = stage("put_delivery_receipt STH JOIN", [&] {
      Statement count = prepare_with_parameters(connection, kReceiptGate, 3);
      count.bind(1, receipt.stream_id);
      count.bind_blob(2, receipt.chunk_root);
      count.bind(3, as_i64(receipt.k));
      // A COUNT query yields one row even when nothing matches, so the result of step() needs no
      // check.
      count.step();
      return integer_column(count, 0);
    });
    if (published == 0) throw store::blob::receipt_root_unpublished(receipt);
    const std::int64_t inserted = stage("put_delivery_receipt insert", [&] {
      Statement insert = prepare_with_parameters(connection, kInsertReceipt, 7);
      insert.bind(1, receipt.stream_id);
      insert.bind(2, receipt.subscriber_key_id);
      insert.bind(3, as_i64(receipt.epoch));
      insert.bind(4, as_i64(receipt.k));
      insert.bind_blob(5, receipt.chunk_root);
      insert.bind_blob(6, receipt.signature_blob);
      insert.bind(7, received);
      insert.step();
      return connection.changes();
    });
    if (inserted > 0) {
      stage("put_delivery_receipt commit", [&] { transaction->commit(); });
      return;
    }
    // A row for this stream, subscriber and k was there first. If it holds the same root, the call
    // succeeds and the stored epoch, signature and received_at stay as they were. Another root,
    // even a published one, throws receipt_equivocation.
    const BlobBytes root =
        stored_root(connection, kReceiptRootAt, "put_delivery_receipt conflict re-read",
                    receipt.stream_id, as_i64(receipt.k), &receipt.subscriber_key_id);
    if (!same_root(root, receipt.chunk_root)) throw store::blob::receipt_equivocation(receipt);
  });
}

namespace {

// A receipt row as stored, fetched before any is decoded: the reader goes back to its pool
// first.
struct RawReceipt {
  std::string stream_id;
  std::string subscriber_key_id;
  // Kept signed, as SQLite returns it; decode_receipt passes both counters through stored_counter.
  std::int64_t epoch = 0;
  std::int64_t k = 0;
  // The length is still unchecked here; decode_receipt requires 32 bytes.
  BlobBytes chunk_root;
  BlobBytes signature_blob;
  std::string received_at;
};

// The rows `select` yields, whose columns are the stream id, then the receipt's six.
std::vector<RawReceipt> raw_receipts(Statement& select) {
  // Columns are read by position, so kListReceipts and kListReceiptsAmong must select the same
  // seven in the order of RawReceipt's fields.
  std::vector<RawReceipt> out;
  while (select.step()) {
    out.push_back(RawReceipt{text_at(select, 0, "stream_id"), text_at(select, 1, "subscriber_key_id"),
                             integer_column(select, 2), integer_column(select, 3),
                             blob_column(select, 4), blob_column(select, 5),
                             text_at(select, 6, "received_at")});
  }
  return out;
}

// Takes the row by value so that its strings and signature can be moved into the answer. One row
// that cannot be decoded throws, which fails the whole listing.
federation::StoredDeliveryReceipt decode_receipt(RawReceipt row) {
  federation::StoredDeliveryReceipt stored;
  // Must come before the copy into the fixed-size chunk_root below.
  if (row.chunk_root.size() != 32) throw store::blob::stored_root_width(row.chunk_root.size());
  try {
    stored.received_at = base::parse_rfc3339(row.received_at);
  } catch (const base::Error& error) {
    throw BlobError::backend(
        "list_stored_delivery_receipts_for: received_at " +
        base::quoted_debug(row.received_at, base::DebugEscapes::kAsciiControls) + ": " +
        error.what());
  }
  stored.receipt.stream_id = std::move(row.stream_id);
  stored.receipt.subscriber_key_id = std::move(row.subscriber_key_id);
  stored.receipt.epoch = store::blob::stored_counter(row.epoch, "epoch");
  stored.receipt.k = store::blob::stored_counter(row.k, "k");
  std::copy(row.chunk_root.begin(), row.chunk_root.end(), stored.receipt.chunk_root.begin());
  stored.receipt.signature_blob = std::move(row.signature_blob);
  return stored;
}

}  // namespace

std::vector<federation::StoredDeliveryReceipt>
SqliteStreamReceipts::list_stored_delivery_receipts_for(std::string_view stream_id,
                                                        std::int64_t limit) const {
  std::vector<RawReceipt> rows = stage("list_stored_delivery_receipts_for query", [&] {
    return backend_->run_reader_task([&](Connection& connection) {
      Statement select = prepare_with_parameters(connection, kListReceipts, 2);
      select.bind(1, stream_id);
      // Passed on as given. SQLite reads a negative LIMIT as no limit, and 0 gives an empty list.
      select.bind(2, limit);
      return raw_receipts(select);
    });
  });
  std::vector<federation::StoredDeliveryReceipt> answer;
  answer.reserve(rows.size());
  // Decoding runs outside the stage, so its errors keep their own text, and it keeps the query's
  // order of k, then subscriber.
  for (RawReceipt& row : rows) answer.push_back(decode_receipt(std::move(row)));
  return answer;
}

std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>>
SqliteStreamReceipts::list_stored_delivery_receipts_among(
    const std::vector<std::string>& stream_ids) const {
  std::map<std::string, std::vector<federation::StoredDeliveryReceipt>, std::less<>> answer;
  // With no streams asked for, no reader is taken.
  if (stream_ids.empty()) return answer;
  base::json::Array streams;
  for (const std::string& stream : stream_ids) {
    // Creates an empty list for each stream asked for, so one without receipts still appears in
    // the answer. Asking for a, b, a gives two keys, and the repeated id in the JSON array does
    // not repeat rows, since IN only tests membership.
    answer[stream];
    streams.emplace_back(stream);
  }
  // The ids go in as one JSON text, so the statement has a single parameter however many streams
  // are asked for.
  const std::string parameter = base::json::write_compact(base::json::Value(std::move(streams)));
  std::vector<RawReceipt> rows = stage("list_stored_delivery_receipts_for query", [&] {
    return backend_->run_reader_task([&](Connection& connection) {
      Statement select = prepare_with_parameters(connection, kListReceiptsAmong, 1);
      select.bind(1, parameter);
      return raw_receipts(select);
    });
  });
  for (RawReceipt& row : rows) {
    // The key is copied first because decode_receipt moves the stream id out of the row.
    std::string stream = row.stream_id;
    // Rows arrive sorted by stream, then k, then subscriber, so appending gives each stream the
    // order of the single-stream listing, but without a limit.
    answer[stream].push_back(decode_receipt(std::move(row)));
  }
  return answer;
}

}  // namespace fenra::store::sqlite
