/*
 * Prepares what is needed to insert a trace event: the column order, the audit columns, the
 * admission time, the payload text and the shard key. The audit columns are lifted out of the
 * payload, which is still written whole as text. Nothing here keeps state between calls, so the
 * caller supplies the latest admission time itself. The public functions work independently,
 * except that one shard key overload turns the event type into its word and calls the other.
 */
#include "fenra/store/common/trace_columns.hpp"

#include <array>
#include <charconv>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::store {

namespace {

// The order matters to callers that bind values by position: a column put in the middle shifts
// those after it. The size comes from the header's constant, so a surplus name does not compile,
// but a missing one leaves an empty name at the end.
constexpr std::array<std::string_view, kTraceEventInsertColumnCount> kColumns = {
    "trace_id",
    "thought_id",
    "task_id",
    "step_point",
    "event_type",
    "attempt_index",
    "ts",
    "agent_name",
    "agent_id_hash",
    "cognitive_state",
    "trace_level",
    "payload",
    "cost_llm_calls",
    "cost_tokens",
    "cost_usd",
    "signature",
    "signing_key_id",
    "signature_verified",
    "schema_version",
    "pii_scrubbed",
    "audit_sequence_number",
    "audit_entry_hash",
    "audit_signature",
    "original_content_hash",
    "scrub_signature",
    "scrub_key_id",
    "scrub_timestamp",
    "agent_role",
    "agent_template",
    "deployment_domain",
    "deployment_type",
    "deployment_region",
    "deployment_trust_mode",
    "verification_source",
    "cohort_scope",
    "cohort_target_id",
    "pqc_key_id",
    "shard_key",
    "scrub_ner_ran",
    "scrub_applied_trace_level",
    "scrub_model_digest",
    "admitted_at",
};

// A plain JSON integer: optional '-', then digits only (no fraction, no exponent), within 64 bits.
std::optional<std::int64_t> plain_integer(const base::json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  const std::size_t digits_from = (!text.empty() && text[0] == '-') ? 1 : 0;
  // Empty text and a lone "-" have no digits and give no value.
  if (text.size() == digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  // Only a sign and digits are left by now, so what can still fail is the range:
  // 9223372036854775807 is read, 9223372036854775808 gives no value.
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// An absent member and one of another type both give no value; a number under this name is not
// turned into text.
std::optional<std::string> string_member(const records::TraceEventRow& row, const char* name) {
  auto it = row.payload.find(name);
  if (it == row.payload.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

}  // namespace

std::span<const std::string_view> trace_event_insert_columns() { return kColumns; }

TraceAuditColumns trace_audit_columns(const records::TraceEventRow& row) {
  TraceAuditColumns out;
  // Other event types leave the three columns empty even if their payload has members of these
  // names. For an action result each column is filled on its own, so one bad member does not clear
  // the others.
  if (row.event_type != records::ReasoningEventType::ActionResult || row.payload.empty()) {
    return out;
  }
  if (auto it = row.payload.find("audit_sequence_number"); it != row.payload.end()) {
    out.audit_sequence_number = plain_integer(it->second);
  }
  out.audit_entry_hash = string_member(row, "audit_entry_hash");
  out.audit_signature = string_member(row, "audit_signature");
  return out;
}

// Returns whole microseconds, later than latest whenever there is one. If the clock has moved past
// latest, the cut present time is used; otherwise latest is cut and one microsecond is added.
// Feeding each result back in thus gives rising times even when the clock stands still or steps
// back.
base::Instant next_trace_admission_instant(std::optional<base::Instant> latest, base::Instant now) {
  const base::Instant cut{now.seconds, now.nanos / 1000 * 1000};
  if (!latest || *latest < cut) return cut;
  // In seconds and nanoseconds: far instants do not fit nanoseconds in 64 bits.
  base::Instant next{latest->seconds, latest->nanos / 1000 * 1000 + 1000};
  // Carries into the seconds: a latest of 10 s and 999999000 ns gives 1000000000 ns, which becomes
  // 11 s and 0 ns.
  if (next.nanos >= 1'000'000'000) {
    next.nanos -= 1'000'000'000;
    ++next.seconds;
  }
  return next;
}

// Top-level members follow the order of the row's payload, while the values below them are written
// with sorted keys. An empty payload gives {}.
std::string trace_payload_text(const records::TraceEventRow& row) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : row.payload) {
    if (!first) out += ',';
    first = false;
    base::json::write_string(name, out);
    out += ':';
    base::json::write_compact_sorted(value, out);
  }
  out += '}';
  return out;
}

// A 64-bit FNV-1a hash over the five fields, reduced to 0 to 63. The same event must always get
// the same key, so the constants, the field order and the separators cannot change without moving
// events to other keys.
std::uint8_t trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id,
                                   std::string_view thought_id, std::string_view event_type_word,
                                   std::uint32_t attempt_index) {
  constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
  constexpr std::uint64_t kPrime = 0x100000001b3ULL;
  std::uint64_t hash = kOffsetBasis;
  auto feed = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= kPrime;
  };
  auto feed_text = [&](std::string_view text) {
    for (char c : text) feed(static_cast<std::uint8_t>(c));
    // The zero byte marks the end of a text. Without it "ab" followed by "c" would feed the same
    // bytes as "a" followed by "bc".
    feed(0);
  };
  feed_text(agent_id_hash);
  feed_text(trace_id);
  feed_text(thought_id);
  feed_text(event_type_word);
  // Feeds the lowest byte first by shifting, so the key does not depend on the machine's byte
  // order: 258 gives 2, 1, 0, 0.
  for (int shift = 0; shift < 32; shift += 8) {
    feed(static_cast<std::uint8_t>(attempt_index >> shift));
  }
  feed(0);
  return static_cast<std::uint8_t>(hash % 64);
}

std::uint8_t trace_dedup_shard_key(std::string_view agent_id_hash, std::string_view trace_id,
                                   std::string_view thought_id, records::ReasoningEventType type,
                                   std::uint32_t attempt_index) {
  return trace_dedup_shard_key(agent_id_hash, trace_id, thought_id, records::word(type),
                               attempt_index);
}

}  // namespace fenra::store
