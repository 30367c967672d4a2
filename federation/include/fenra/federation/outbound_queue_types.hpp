#pragma once

// The outbound queue of the edge's durable sends: each row is one signed envelope bound for one
// destination key, with the delivery policy copied onto it at enqueue (attempt limit, lifetime,
// acknowledgement requirement and timeout) and the record of its life (claims, transport
// outcomes, the receiver's acknowledgement, its end). The receiver's acknowledgement names the
// row by the SHA-256 of the message body, so both peers agree on the key without any
// sender-local identifier.
//
// The rows and the error of the queue; outbound_queue.hpp (generated from
// federation/src/queue_ops.tsv) declares the OutboundQueue interface over them.
//
// Row life: pending -> sending (claim, under a lease) -> awaiting_ack or delivered (transport
// handed it over), or back to pending / abandoned (transport failed); awaiting_ack -> delivered
// (acknowledgement). A replay answer from the receiver resolves any unfinished row as
// delivered. Delivered rows are final; abandoned rows are final until an operator replays them.
// No operation deletes a row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/records/outbound_filter.hpp"
#include "fenra/records/outbound_queue_op.hpp"

namespace fenra::federation {

using records::OutboundStatus;
using records::Sha256Digest;

// Why a row was abandoned: "max_attempts", "ttl_expired", "operator_cancel".
enum class AbandonedReason : std::uint8_t { MaxAttempts, TtlExpired, OperatorCancel };

// One queue row, every column of the table in table order. Instants are UTC; a stored instant
// that does not read as RFC 3339 reads as the instant the row was read.
struct OutboundRow {
  std::string queue_id;
  std::string sender_key_id;
  std::string destination_key_id;
  std::string message_type;
  std::string edge_schema_version;
  std::vector<std::uint8_t> envelope_bytes;  // byte for byte as the transport sends it
  Sha256Digest body_sha256{};                // the acknowledgement's matching key
  std::int32_t body_size_bytes = 0;
  OutboundStatus status = OutboundStatus::Pending;
  base::Instant enqueued_at;  // the time-to-live clock runs from here
  base::Instant next_attempt_after;
  std::optional<base::Instant> last_attempt_at;
  std::optional<base::Instant> transport_delivered_at;
  std::optional<base::Instant> delivered_at;
  std::optional<base::Instant> abandoned_at;
  std::optional<AbandonedReason> abandoned_reason;
  std::int32_t attempt_count = 0;  // claims so far, i.e. transport attempts begun
  std::int32_t max_attempts = 0;
  std::int64_t ttl_seconds = 0;
  std::optional<std::string> last_error_class;
  std::optional<std::string> last_error_detail;
  std::optional<std::string> last_transport;
  bool requires_ack = false;
  std::optional<std::int64_t> ack_timeout_seconds;
  std::optional<std::vector<std::uint8_t>> ack_envelope_bytes;
  std::optional<base::Instant> ack_received_at;
  std::optional<base::Instant> claimed_until;
  std::optional<std::string> claimed_by;

  bool operator==(const OutboundRow&) const = default;
};

// What a reported transport failure did: the row went back to pending (Retrying, with the
// row's attempt count as the failure found it, the failed attempt included) or was abandoned.
struct FailureOutcome {
  enum class Kind : std::uint8_t { Retrying, Abandoned };

  Kind kind = Kind::Retrying;
  std::int32_t attempt = 0;  // Retrying only; 0 for Abandoned

  static FailureOutcome retrying(std::int32_t attempt) { return {Kind::Retrying, attempt}; }
  static FailureOutcome abandoned() { return {Kind::Abandoned, 0}; }

  bool operator==(const FailureOutcome&) const = default;
};

// The error of every queue operation. what() is the text form the capsule hands back; message()
// of the variant is what follows the prefix.
class OutboundError : public base::Error {
 public:
  enum class Kind : std::uint8_t { InvalidArgument, NotFound, InvalidTransition, Backend };

  // "invalid argument: {message}": refused enqueue (or claim) arguments; nothing is written.
  static OutboundError invalid_argument(std::string message) {
    return {Kind::InvalidArgument, "invalid argument: ", std::move(message)};
  }
  // "queue_id not found: {message}".
  static OutboundError not_found(std::string message) {
    return {Kind::NotFound, "queue_id not found: ", std::move(message)};
  }
  // "invalid state transition: {message}": a guarded transition matched no row.
  static OutboundError invalid_transition(std::string message) {
    return {Kind::InvalidTransition, "invalid state transition: ", std::move(message)};
  }
  // "backend: {message}", the message being "<operation>: <store's message>".
  static OutboundError backend(std::string message) {
    return {Kind::Backend, "backend: ", std::move(message)};
  }

  Kind kind() const noexcept { return kind_; }
  // The text after the variant's prefix.
  const std::string& detail() const noexcept { return detail_; }
  // The token by which the Python surface names the variant.
  std::string_view kind_token() const noexcept {
    switch (kind_) {
      case Kind::InvalidArgument:
        return "outbound_invalid_argument";
      case Kind::NotFound:
        return "outbound_not_found";
      case Kind::InvalidTransition:
        return "outbound_invalid_transition";
      case Kind::Backend:
        break;
    }
    return "outbound_backend";
  }

 private:
  OutboundError(Kind kind, std::string_view prefix, std::string detail)
      : Error(std::string(prefix) + detail), kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace fenra::federation
