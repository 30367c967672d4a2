#pragma once

// Operations of the outbound-queue capsule: one value names one operation on the engine's queue
// of signed edge envelopes and carries its arguments. A module that does not share the engine's
// compiled layout writes an operation as JSON; the engine reads it back and runs it against its
// own store. The alternative and field names are wire words.
//
// Plain values; codecs/outbound_queue_op.hpp gives the JSON form. The values are carried as
// given: whether they make sense together (an acknowledgement timeout where one is needed, a
// queue id naming a row) is the queue's business when the operation runs.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/outbound_filter.hpp"

namespace fenra::records {

using Sha256Digest = std::array<std::uint8_t, 32>;

namespace outbound_queue_op {

// Adds one envelope as a new pending row.
struct EnqueueOutbound {
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  std::vector<std::uint8_t> envelope_bytes;  // the signed envelope, byte for byte as sent
  Sha256Digest body_sha256;                  // acknowledgements name the envelope by this
  std::int32_t body_size_bytes = 0;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;  // from the enqueue time
  base::Instant initial_next_attempt_after;

  bool operator==(const EnqueueOutbound&) const = default;
};

// Leases up to `batch_size` due pending rows to one worker for `claim_duration_seconds`.
struct ClaimPendingOutbound {
  std::int64_t batch_size = 0;
  std::int64_t claim_duration_seconds = 0;
  std::string claimed_by;

  bool operator==(const ClaimPendingOutbound&) const = default;
};

struct MarkTransportDelivered {
  std::string queue_id;
  std::string transport;

  bool operator==(const MarkTransportDelivered&) const = default;
};

struct MarkTransportFailed {
  std::string queue_id;
  std::string error_class;
  std::string error_detail;
  std::string transport;
  base::Instant next_attempt_after;

  bool operator==(const MarkTransportFailed&) const = default;
};

// The receiver reported the envelope as already received: the row counts as delivered.
struct MarkReplayResolved {
  std::string queue_id;

  bool operator==(const MarkReplayResolved&) const = default;
};

struct MatchAckToOutbound {
  Sha256Digest in_reply_to_sha256;

  bool operator==(const MatchAckToOutbound&) const = default;
};

struct MarkAckReceived {
  std::string queue_id;
  std::vector<std::uint8_t> ack_envelope_bytes;

  bool operator==(const MarkAckReceived&) const = default;
};

struct SweepAckTimeouts {
  bool operator==(const SweepAckTimeouts&) const = default;
};
struct SweepTtlExpired {
  bool operator==(const SweepTtlExpired&) const = default;
};
struct SweepExpiredClaims {
  bool operator==(const SweepExpiredClaims&) const = default;
};

struct OutboundStatusOf {
  std::string queue_id;

  bool operator==(const OutboundStatusOf&) const = default;
};

// The rows that match every condition the filter sets, at most `limit` of them.
struct ListOutbound {
  OutboundFilter filter;
  std::int64_t limit = 0;

  bool operator==(const ListOutbound&) const = default;
};

// Abandons a row by operator decision.
struct CancelOutbound {
  std::string queue_id;

  bool operator==(const CancelOutbound&) const = default;
};

// Puts an abandoned row back to pending with its attempt count reset.
struct ReplayAbandoned {
  std::string queue_id;

  bool operator==(const ReplayAbandoned&) const = default;
};

}  // namespace outbound_queue_op

// The alternatives in the operations' declaration order.
using OutboundQueueOp =
    std::variant<outbound_queue_op::EnqueueOutbound, outbound_queue_op::ClaimPendingOutbound,
                 outbound_queue_op::MarkTransportDelivered, outbound_queue_op::MarkTransportFailed,
                 outbound_queue_op::MarkReplayResolved, outbound_queue_op::MatchAckToOutbound,
                 outbound_queue_op::MarkAckReceived, outbound_queue_op::SweepAckTimeouts,
                 outbound_queue_op::SweepTtlExpired, outbound_queue_op::SweepExpiredClaims,
                 outbound_queue_op::OutboundStatusOf, outbound_queue_op::ListOutbound,
                 outbound_queue_op::CancelOutbound, outbound_queue_op::ReplayAbandoned>;

}  // namespace fenra::records
