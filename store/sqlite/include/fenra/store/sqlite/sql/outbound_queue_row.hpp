#pragma once

// One row of edge_outbound_queue as the queue's reads and its claim hand it back (the status and
// abandonment words the table stores are outbound_words.hpp's), and the row select every read of whole rows starts with.
//
// Instants stay the text the table holds (RFC 3339 in UTC with "+00:00", as the queue writes
// them; the column default writes a 'Z' form): the queue compares them as text and never needs
// them as numbers except in the TTL arithmetic, which parses them itself.
//
// Threads: plain values; decode_outbound_row reads the row of a statement on that statement's
// thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/outbound_filter.hpp"
#include "fenra/records/outbound_queue_op.hpp"
#include "fenra/store/common/outbound_words.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

// The 28 columns in table order; the row owns all its values.
struct OutboundQueueRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  std::vector<std::uint8_t> envelope_bytes;
  records::Sha256Digest body_sha256{};
  std::int32_t body_size_bytes = 0;
  records::OutboundStatus status = records::OutboundStatus::Pending;
  std::string enqueued_at;
  std::string next_attempt_after;
  std::optional<std::string> last_attempt_at;
  std::optional<std::string> transport_delivered_at;
  std::optional<std::string> delivered_at;
  std::optional<std::string> abandoned_at;
  std::optional<federation::AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<std::vector<std::uint8_t>> ack_envelope_bytes;
  std::optional<std::string> ack_received_at;
  std::optional<std::string> claimed_until;
  std::optional<std::string> claimed_by;

  bool operator==(const OutboundQueueRow&) const = default;
};

// "SELECT <the 28 columns> FROM edge_outbound_queue"; a read appends its WHERE clause.
extern const std::string_view kOutboundRowSelect;

// Builds the row from the current row of `row`, every column found by name. A status or reason
// outside the stored words ("unknown status: {status}", "unknown abandoned_reason: {reason}")
// and a digest that is not 32 bytes ("body_sha256 wrong length: {length}") are conversion
// failures of that column; a missing column, a wrong storage class or a 32-bit column out of
// range fail as the row reader does. Throws RowError.
OutboundQueueRow decode_outbound_row(const Statement& row);

}  // namespace fenra::store::sqlite
