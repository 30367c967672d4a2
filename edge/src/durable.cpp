/*
 * Puts an envelope this node built into the durable outbound queue and returns the queue's id for
 * the row. The message type and body digest are taken by rereading the finished bytes, so the row
 * describes what will actually be sent.
 */
#include <limits>

#include "edge_shared.hpp"
#include "fenra/federation/outbound_queue.hpp"

namespace fenra::edge {

std::string enqueue_own_envelope(const Edge& edge, std::string_view destination_key_id,
                                 std::span<const std::uint8_t> envelope_bytes,
                                 std::int32_t max_attempts, std::int64_t ttl_seconds,
                                 BodyDigest* digest_out) {
  const auto [envelope, digest] = reread_own_envelope(envelope_bytes);
  // Written before the row is queued, so the caller's digest is already set if the enqueue throws.
  if (digest_out != nullptr) *digest_out = digest;
  records::outbound_queue_op::EnqueueOutbound row;
  row.sender_key_id = edge.local_key_id();
  row.destination_key_id = std::string(destination_key_id);
  row.message_type = std::string(message_type_wire_name(envelope.message_type));
  row.edge_schema_version = "1.0.0";
  row.envelope_bytes.assign(envelope_bytes.begin(), envelope_bytes.end());
  row.body_sha256 = digest;
  constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // Clamped before narrowing, since a size above 2,147,483,647 would not fit the signed 32-bit
  // column.
  row.body_size_bytes = static_cast<std::int32_t>(std::min(envelope_bytes.size(), kMax));
  row.requires_ack = false;
  row.max_attempts = max_attempts;
  row.ttl_seconds = ttl_seconds;
  row.initial_next_attempt_after = base::Instant::now();
  return edge.outbound_queue()->enqueue_outbound(row);
}

}  // namespace fenra::edge
