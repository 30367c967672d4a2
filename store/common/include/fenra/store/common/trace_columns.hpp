#pragma once

// What the SQLite and PostgreSQL writes of a trace batch share: the 42 trace_events columns in
// bind order, the audit anchors read from an event's payload, the payload text, the dedup shard
// of a row and the rule that stamps a batch's admission instant. Backend-neutral: no SQL dialect,
// no connection.
//
// Pure functions of their inputs; no state.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/trace_event.hpp"

namespace fenra::store {

// The trace_events columns a batch insert writes, in bind order.
inline constexpr std::size_t kTraceEventInsertColumnCount = 42;
std::span<const std::string_view> trace_event_insert_columns();

// The audit anchors of an event, read from the top level of its payload: only an ACTION_RESULT
// event with a non-empty payload has them. A member of another JSON shape (a sequence number
// that is a string, has a fraction or an exponent, or does not fit 64 bits) gives none.
struct TraceAuditColumns {
  std::optional<std::int64_t> audit_sequence_number;
  std::optional<std::string> audit_entry_hash;
  std::optional<std::string> audit_signature;

  bool operator==(const TraceAuditColumns&) const = default;
};
TraceAuditColumns trace_audit_columns(const records::TraceEventRow& row);

// The payload column text: compact JSON, members in ascending byte order of their names at every
// level (the row's map is already ordered at the top), numbers in the text they arrived with.
// PostgreSQL's jsonb normalises the text anyway; SQLite stores it as it is.
std::string trace_payload_text(const records::TraceEventRow& row);

// The dedup shard of a trace event row, 0 to 63: FNV-1a 64 over agent_id_hash, trace_id,
// thought_id, the event type's word and attempt_index (four bytes little-endian), each followed
// by one zero byte, modulo 64. ts is deliberately left out, so a true duplicate lands in the same
// shard and still collides on the dedup index. Rows stored before shards existed get the same
// value from their stored columns: the backfill reads the stored event type text as it is, so
// a word no enumeration knows still gets its shard.
std::uint8_t trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id,
                                   std::string_view thought_id, std::string_view event_type_word,
                                   std::uint32_t attempt_index);
std::uint8_t trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id,
                                   std::string_view thought_id, records::ReasoningEventType type,
                                   std::uint32_t attempt_index);

// The batch's admission instant from the latest one stored (`latest`, none for a table without
// stamps) and the clock's `now`: `now` cut to whole microseconds (the columns' resolution), or
// `latest` plus one microsecond when that cut is not later than `latest`. Always strictly later
// than `latest` at microsecond resolution, also when the clock has stepped back.
base::Instant next_trace_admission_instant(std::optional<base::Instant> latest, base::Instant now);

}  // namespace fenra::store
