#include "fenra/codecs/outbound_queue_op.hpp"

#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/detail/fixed_list_walk.hpp"
#include "fenra/codecs/detail/request_walk.hpp"
#include "fenra/codecs/detail/tagged_walk.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/fixed_list.hpp"
#include "fenra/codecs/outbound_filter.hpp"
#include "fenra/codecs/tagged.hpp"

namespace fenra::codecs {

namespace q = records::outbound_queue_op;

namespace {

constexpr auto kDigest = fixed_bytes<32>();

}  // namespace

template <>
inline constexpr auto fields<q::EnqueueOutbound> = table<q::EnqueueOutbound>(
    "variant OutboundQueueOp::EnqueueOutbound",
    required("sender_key_id", &q::EnqueueOutbound::sender_key_id),
    required("destination_key_id", &q::EnqueueOutbound::destination_key_id),
    required("message_type", &q::EnqueueOutbound::message_type),
    required("edge_schema_version", &q::EnqueueOutbound::edge_schema_version),
    required("envelope_bytes", &q::EnqueueOutbound::envelope_bytes),
    required("body_sha256", &q::EnqueueOutbound::body_sha256, kDigest),
    required("body_size_bytes", &q::EnqueueOutbound::body_size_bytes),
    required("requires_ack", &q::EnqueueOutbound::requires_ack),
    optional_null("ack_timeout_seconds", &q::EnqueueOutbound::ack_timeout_seconds),
    required("max_attempts", &q::EnqueueOutbound::max_attempts),
    required("ttl_seconds", &q::EnqueueOutbound::ttl_seconds),
    required("initial_next_attempt_after", &q::EnqueueOutbound::initial_next_attempt_after));

template <>
inline constexpr auto fields<q::ClaimPendingOutbound> = table<q::ClaimPendingOutbound>(
    "variant OutboundQueueOp::ClaimPendingOutbound",
    required("batch_size", &q::ClaimPendingOutbound::batch_size),
    required("claim_duration_seconds", &q::ClaimPendingOutbound::claim_duration_seconds),
    required("claimed_by", &q::ClaimPendingOutbound::claimed_by));

template <>
inline constexpr auto fields<q::MarkTransportDelivered> =
    table<q::MarkTransportDelivered>("variant OutboundQueueOp::MarkTransportDelivered",
                                     required("queue_id", &q::MarkTransportDelivered::queue_id),
                                     required("transport", &q::MarkTransportDelivered::transport));

template <>
inline constexpr auto fields<q::MarkTransportFailed> = table<q::MarkTransportFailed>(
    "variant OutboundQueueOp::MarkTransportFailed",
    required("queue_id", &q::MarkTransportFailed::queue_id),
    required("error_class", &q::MarkTransportFailed::error_class),
    required("error_detail", &q::MarkTransportFailed::error_detail),
    required("transport", &q::MarkTransportFailed::transport),
    required("next_attempt_after", &q::MarkTransportFailed::next_attempt_after));

template <>
inline constexpr auto fields<q::MarkReplayResolved> =
    table<q::MarkReplayResolved>("variant OutboundQueueOp::MarkReplayResolved",
                                 required("queue_id", &q::MarkReplayResolved::queue_id));

template <>
inline constexpr auto fields<q::MatchAckToOutbound> = table<q::MatchAckToOutbound>(
    "variant OutboundQueueOp::MatchAckToOutbound",
    required("in_reply_to_sha256", &q::MatchAckToOutbound::in_reply_to_sha256, kDigest));

template <>
inline constexpr auto fields<q::MarkAckReceived> = table<q::MarkAckReceived>(
    "variant OutboundQueueOp::MarkAckReceived", required("queue_id", &q::MarkAckReceived::queue_id),
    required("ack_envelope_bytes", &q::MarkAckReceived::ack_envelope_bytes));

template <>
inline constexpr auto fields<q::SweepAckTimeouts> =
    table<q::SweepAckTimeouts>("variant OutboundQueueOp::SweepAckTimeouts");
template <>
inline constexpr auto fields<q::SweepTtlExpired> =
    table<q::SweepTtlExpired>("variant OutboundQueueOp::SweepTtlExpired");
template <>
inline constexpr auto fields<q::SweepExpiredClaims> =
    table<q::SweepExpiredClaims>("variant OutboundQueueOp::SweepExpiredClaims");

template <>
inline constexpr auto fields<q::OutboundStatusOf> =
    table<q::OutboundStatusOf>("variant OutboundQueueOp::OutboundStatusOf",
                               required("queue_id", &q::OutboundStatusOf::queue_id));
template <>
inline constexpr auto fields<q::ListOutbound> = table<q::ListOutbound>(
    "variant OutboundQueueOp::ListOutbound", required("filter", &q::ListOutbound::filter),
    required("limit", &q::ListOutbound::limit));
template <>
inline constexpr auto fields<q::CancelOutbound> = table<q::CancelOutbound>(
    "variant OutboundQueueOp::CancelOutbound", required("queue_id", &q::CancelOutbound::queue_id));
template <>
inline constexpr auto fields<q::ReplayAbandoned> =
    table<q::ReplayAbandoned>("variant OutboundQueueOp::ReplayAbandoned",
                              required("queue_id", &q::ReplayAbandoned::queue_id));

namespace {

// Variant i below describes alternative i of records::OutboundQueueOp.
constexpr auto kOutboundQueueOp = tagged<records::OutboundQueueOp>(
    "OutboundQueueOp", EnumForm::external, {},
    struct_variant("EnqueueOutbound", fields<q::EnqueueOutbound>),
    struct_variant("ClaimPendingOutbound", fields<q::ClaimPendingOutbound>),
    struct_variant("MarkTransportDelivered", fields<q::MarkTransportDelivered>),
    struct_variant("MarkTransportFailed", fields<q::MarkTransportFailed>),
    struct_variant("MarkReplayResolved", fields<q::MarkReplayResolved>),
    struct_variant("MatchAckToOutbound", fields<q::MatchAckToOutbound>),
    struct_variant("MarkAckReceived", fields<q::MarkAckReceived>),
    struct_variant("SweepAckTimeouts", fields<q::SweepAckTimeouts>),
    struct_variant("SweepTtlExpired", fields<q::SweepTtlExpired>),
    struct_variant("SweepExpiredClaims", fields<q::SweepExpiredClaims>),
    struct_variant("OutboundStatusOf", fields<q::OutboundStatusOf>),
    struct_variant("ListOutbound", fields<q::ListOutbound>),
    struct_variant("CancelOutbound", fields<q::CancelOutbound>),
    struct_variant("ReplayAbandoned", fields<q::ReplayAbandoned>));

}  // namespace

records::OutboundQueueOp read_outbound_queue_op(std::span<const std::uint8_t> bytes) {
  return read_outbound_queue_op(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

records::OutboundQueueOp read_outbound_queue_op(std::string_view bytes) {
  return detail::read_request_document(bytes, kOutboundQueueOp, true);
}

void write_outbound_queue_op(const records::OutboundQueueOp& op, std::string& out) {
  write_kind(out, kOutboundQueueOp, op);
}

std::string write_outbound_queue_op(const records::OutboundQueueOp& op) {
  std::string out;
  write_outbound_queue_op(op, out);
  return out;
}

}  // namespace fenra::codecs
