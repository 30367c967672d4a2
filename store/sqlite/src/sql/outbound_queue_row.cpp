/*
 * Turns a full row of edge_outbound_queue into an OutboundQueueRow. The SELECT text and the
 * decoder belong together: callers append their own WHERE clause to the text, and the decoder
 * finds each column by name. A stored value that does not fit its field, such as an unknown status
 * word or a digest of the wrong length, raises a RowError that carries the column's index, so a
 * caller gets either a complete row or an exception.
 */
#include "fenra/store/sqlite/sql/outbound_queue_row.hpp"

#include <algorithm>
#include <utility>

#include "fenra/store/sqlite/trace_rows.hpp"

namespace fenra::store::sqlite {

namespace {

using records::OutboundStatus;

// Reports a value whose storage class is right but whose content is not, unlike the
// invalid_column_type errors below.
[[noreturn]] void fail_column(int index, ColumnType type, std::string message) {
  throw RowError::conversion_failure(
      index, type, ConversionCause(ConversionCause::Kind::kOther, std::move(message)));
}

// For columns that must hold a value: the reader gives NULL as an empty optional, which is turned
// into a column type error here.
std::int32_t required_int32(const RowReader& reader, std::string_view name) {
  const std::optional<std::int32_t> value = reader.optional_int32(name);
  if (!value)
    throw RowError::invalid_column_type(reader.index_of(name), std::string(name),
                                        ColumnType::kNull);
  return *value;
}

// NULL is tested first, so that an unset column yields nullopt and does not reach the plain
// integer read.
std::optional<std::int64_t> optional_int64(const Statement& row, const RowReader& reader,
                                           std::string_view name) {
  if (row.column_is_null(reader.index_of(name))) return std::nullopt;
  return reader.int64(name);
}

// A BLOB column; NULL only when `nullable`.
std::optional<std::vector<std::uint8_t>> blob_column(const Statement& row, const RowReader& reader,
                                                     std::string_view name, bool nullable) {
  const int index = reader.index_of(name);
  const ColumnType type = row.column_type(index);
  if (type == ColumnType::kNull && nullable) return std::nullopt;
  // A NULL in a column that is not nullable ends up here too and is reported with type kNull. With
  // `nullable` false the result is therefore never empty, and callers dereference it without a
  // check.
  if (type != ColumnType::kBlob) {
    throw RowError::invalid_column_type(index, std::string(name), type);
  }
  return row.column_blob(index);
}

}  // namespace

// Ends after the table name so that a WHERE, ORDER BY or LIMIT can be appended. The order of the
// columns is free, but a name dropped here breaks the lookup in decode_outbound_row.
const std::string_view kOutboundRowSelect =
    "SELECT queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, "
    "last_attempt_at, transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, "
    "attempt_count, max_attempts, ttl_seconds, last_error_class, last_error_detail, "
    "last_transport, requires_ack, ack_timeout_seconds, ack_envelope_bytes, ack_received_at, "
    "claimed_until, claimed_by FROM edge_outbound_queue";

// The status, the abandonment reason and the digest are checked before the plain columns are
// copied, so a row with several bad columns reports one of these first.
OutboundQueueRow decode_outbound_row(const Statement& row) {
  const RowReader reader(row);
  OutboundQueueRow out;

  const std::string status = reader.text("status");
  const auto parsed_status = parse_outbound_status(status);
  if (!parsed_status) {
    fail_column(reader.index_of("status"), ColumnType::kText, "unknown status: " + status);
  }
  out.status = *parsed_status;

  // NULL means that the row carries no reason, and the field is left unset; a word missing from
  // kAbandonedReasonWords is an error, not an unset reason.
  if (const std::optional<std::string> reason = reader.optional_text("abandoned_reason")) {
    const auto* reason_word =
        std::find_if(std::begin(kAbandonedReasonWords), std::end(kAbandonedReasonWords),
                     [&](const auto& entry) { return entry.second == *reason; });
    if (reason_word == std::end(kAbandonedReasonWords)) {
      fail_column(reader.index_of("abandoned_reason"), ColumnType::kText,
                  "unknown abandoned_reason: " + *reason);
    }
    out.abandoned_reason = reason_word->first;
  }

  const std::vector<std::uint8_t> digest = *blob_column(row, reader, "body_sha256", false);
  // The target is a fixed-size array, so the length must match before the copy: a longer blob
  // would write past its end, and a shorter one would leave part of it unfilled.
  if (digest.size() != out.body_sha256.size()) {
    fail_column(reader.index_of("body_sha256"), ColumnType::kBlob,
                "body_sha256 wrong length: " + std::to_string(digest.size()));
  }
  std::copy(digest.begin(), digest.end(), out.body_sha256.begin());

  out.queue_id = reader.text("queue_id");
  out.sender_key_id = reader.text("sender_key_id");
  out.destination_key_id = reader.text("destination_key_id");
  out.message_type = reader.text("message_type");
  out.edge_schema_version = reader.text("edge_schema_version");
  out.envelope_bytes = *blob_column(row, reader, "envelope_bytes", false);
  out.body_size_bytes = required_int32(reader, "body_size_bytes");
  // Instants stay as their stored texts; nothing here parses them.
  out.enqueued_at = reader.text("enqueued_at");
  out.next_attempt_after = reader.text("next_attempt_after");
  out.last_attempt_at = reader.optional_text("last_attempt_at");
  out.transport_delivered_at = reader.optional_text("transport_delivered_at");
  out.delivered_at = reader.optional_text("delivered_at");
  out.abandoned_at = reader.optional_text("abandoned_at");
  out.attempt_count = required_int32(reader, "attempt_count");
  out.max_attempts = required_int32(reader, "max_attempts");
  out.ttl_seconds = reader.int64("ttl_seconds");
  out.last_error_class = reader.optional_text("last_error_class");
  out.last_error_detail = reader.optional_text("last_error_detail");
  out.last_transport = reader.optional_text("last_transport");
  out.requires_ack = reader.flag("requires_ack");
  out.ack_timeout_seconds = optional_int64(row, reader, "ack_timeout_seconds");
  // Unlike the other two blobs, this one may be NULL, as it is until an acknowledgement has been
  // stored.
  out.ack_envelope_bytes = blob_column(row, reader, "ack_envelope_bytes", true);
  out.ack_received_at = reader.optional_text("ack_received_at");
  out.claimed_until = reader.optional_text("claimed_until");
  out.claimed_by = reader.optional_text("claimed_by");
  return out;
}

}  // namespace fenra::store::sqlite
