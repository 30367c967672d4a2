#pragma once

// The outbound queue's stored vocabulary, the same in every relational store: the status and
// abandonment words its rows carry and the TTL test over the stored enqueue instant.
//
// Threads: constants and pure functions.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/outbound_queue_op.hpp"

namespace fenra::store {

// The stored status words: "pending", "sending", "awaiting_ack", "delivered", "abandoned"; and
// why a row was abandoned: "max_attempts", "ttl_expired", "operator_cancel".
std::string_view outbound_status_word(records::OutboundStatus status);
std::string_view abandoned_reason_word(federation::AbandonedReason reason);
// The status a stored word names, exactly as written (case counts); none for any other text.
std::optional<records::OutboundStatus> parse_outbound_status(std::string_view word);

// The words in table order, for the row decoders that read them back.
inline constexpr std::pair<records::OutboundStatus, std::string_view> kOutboundStatusWords[] = {
    {records::OutboundStatus::Pending, "pending"},          {records::OutboundStatus::Sending, "sending"},
    {records::OutboundStatus::AwaitingAck, "awaiting_ack"}, {records::OutboundStatus::Delivered, "delivered"},
    {records::OutboundStatus::Abandoned, "abandoned"},
};

inline constexpr std::pair<federation::AbandonedReason, std::string_view> kAbandonedReasonWords[] = {
    {federation::AbandonedReason::MaxAttempts, "max_attempts"},
    {federation::AbandonedReason::TtlExpired, "ttl_expired"},
    {federation::AbandonedReason::OperatorCancel, "operator_cancel"},
};

// The age test of a queue row: true when `now` lies strictly more than `ttl_seconds` after the
// stored `enqueued_at` (exactly ttl_seconds is not expired). Exact to the nanosecond
// for every 64-bit ttl. An `enqueued_at` that does not read as RFC 3339 (with 'T', 't' or a
// space) is never expired: such a row is treated as just queued.
bool outbound_row_expired(base::Instant now, std::string_view enqueued_at,
                          std::int64_t ttl_seconds);

}  // namespace fenra::store
