#pragma once

// The JSON form of outbound-queue capsule operations (records::OutboundQueueOp): an object whose
// one member names the operation and holds its fields,
//
//   {"MarkTransportDelivered":{"queue_id":"q1","transport":"reticulum"}}
//   {"SweepExpiredClaims":{}}
//
// the fields also as an array in field order ({"CancelOutbound":["q1"]}; a sweep takes [] or an
// object whose members are all skipped). Every operation has a body: a bare name is refused.
// Byte strings are arrays of byte values (text forms refused); a digest is exactly 32 of them.
// The reader checks forms and types only.
//
// Readers throw base::json::ParseError, whose what() ends " at line L column C". The capsule
// answers such an operation with Err "outbound op parse failure: " and that text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fenra/records/outbound_queue_op.hpp"

namespace fenra::codecs {

// One whole operation from outside bytes (strings checked to be UTF-8).
records::OutboundQueueOp read_outbound_queue_op(std::span<const std::uint8_t> bytes);
records::OutboundQueueOp read_outbound_queue_op(std::string_view bytes);

// The form clients write: compact, fields in order, a sweep as an empty object.
void write_outbound_queue_op(const records::OutboundQueueOp& op, std::string& out);
std::string write_outbound_queue_op(const records::OutboundQueueOp& op);

}  // namespace fenra::codecs
