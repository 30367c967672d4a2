#include "store/sqlite/trace_insert.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "store/sqlite/db.hpp"
#include "store/sqlite/open.hpp"

namespace fenra::persist::store::sqlite {

const std::string_view kTraceEventInsertSql =
    "INSERT INTO trace_events (trace_id, thought_id, task_id, step_point, event_type, "
    "attempt_index, ts, agent_name, agent_id_hash, cognitive_state, trace_level, payload, "
    "cost_llm_calls, cost_tokens, cost_usd, signature, signing_key_id, signature_verified, "
    "schema_version, pii_scrubbed, audit_sequence_number, audit_entry_hash, audit_signature, "
    "original_content_hash, scrub_signature, scrub_key_id, scrub_timestamp, agent_role, "
    "agent_template, deployment_domain, deployment_type, deployment_region, "
    "deployment_trust_mode, verification_source, cohort_scope, cohort_target_id, pqc_key_id, "
    "shard_key, scrub_ner_ran, scrub_applied_trace_level, scrub_model_digest, admitted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, "
    "?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35, ?36, "
    "?37, ?38, ?39, ?40, ?41, ?42) ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, "
    "event_type, attempt_index, ts) DO NOTHING";

const std::string_view kThoughtSignatureInsertSql =
    "INSERT INTO trace_thought_signatures (thought_id, signature_ml_dsa_65, pqc_key_id) "
    "VALUES (?1, ?2, ?3) ON CONFLICT (thought_id) DO NOTHING";

namespace {

// MAX() skips NULLs anyway; the WHERE lets the planner take the partial index on admitted_at
// (newest first) instead of scanning the largest table of the store.
constexpr std::string_view kLatestAdmission =
    "SELECT MAX(admitted_at) FROM trace_events WHERE admitted_at IS NOT NULL";

// Record instants: UTC with the "+00:00" offset and 0, 3, 6 or 9 fractional digits.
std::string record_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer always ends in 'Z'
  text += "+00:00";
  return text;
}

// Admission instants: UTC with exactly six fractional digits (further digits cut) and 'Z', so
// that stamps of one table compare lexically in time order.
std::string admission_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(base::Instant{instant.seconds, 0});
  text.pop_back();
  const std::string micros = std::to_string(instant.nanos / 1000);
  text += '.';
  text.append(6 - micros.size(), '0');
  text += micros;
  text += 'Z';
  return text;
}

// The batch's admission instant: now, or one microsecond after the latest stamp already stored
// when the clock has not passed it (a clock stepped back), so stamps never decrease. A stored
// stamp that does not read as an instant is ignored.
base::Instant next_admission_instant(Connection& writer) {
  std::optional<base::Instant> latest;
  {
    Statement probe = writer.prepare(kLatestAdmission);
    if (probe.step() && probe.column_type(0) == ColumnType::kText) {
      try {
        latest = base::parse_rfc3339_strict(probe.column_text(0));
      } catch (const base::InstantParseError&) {
      }
    }
  }
  const base::Instant now = base::Instant::now();
  if (latest && *latest >= now) {
    // In seconds and nanoseconds: far stamps do not fit nanoseconds in 64 bits.
    base::Instant next{latest->seconds, latest->nanos / 1000 * 1000 + 1000};
    if (next.nanos >= 1'000'000'000) {
      next.nanos -= 1'000'000'000;
      ++next.seconds;
    }
    return next;
  }
  return now;
}

// A payload member copied to an audit column only when it has the expected JSON shape.
std::optional<std::int64_t> plain_integer_member(const records::TraceEventRow& row,
                                                 const char* name) {
  auto it = row.payload.find(name);
  if (it == row.payload.end() || !it->second.is_number()) return std::nullopt;
  const std::string& text = it->second.as_number().text;
  // A plain integer: optional '-', digits only (no fraction, no exponent).
  const std::size_t digits_from = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const records::TraceEventRow& row, const char* name) {
  auto it = row.payload.find(name);
  if (it == row.payload.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

// Compact JSON, members in ascending byte order of their names at every level (the row's map
// is already ordered), numbers in the text they arrived with.
std::string payload_text(const records::TraceEventRow& row) {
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

std::optional<std::int64_t> widen(const std::optional<std::int32_t>& value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::int64_t> flag(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

void bind_event(Statement& insert, const records::TraceEventRow& row,
                const std::string& admitted_at) {
  const bool action_result = row.event_type == records::ReasoningEventType::ActionResult;
  std::optional<std::string> scrub_timestamp;
  if (row.scrub_timestamp) scrub_timestamp = record_instant_text(*row.scrub_timestamp);

  insert.bind(1, row.trace_id)
      .bind(2, row.thought_id)
      .bind(3, row.task_id)
      .bind(4, row.step_point)
      .bind(5, records::word(row.event_type))
      .bind(6, static_cast<std::int64_t>(row.attempt_index))
      .bind(7, record_instant_text(row.ts))
      .bind(8, row.agent_name)
      .bind(9, row.agent_id_hash)
      .bind(10, row.cognitive_state)
      .bind(11, records::word(row.trace_level))
      .bind(12, payload_text(row))
      .bind(13, widen(row.cost_llm_calls))
      .bind(14, widen(row.cost_tokens))
      .bind(15, row.cost_usd)
      .bind(16, row.signature)
      .bind(17, row.signing_key_id)
      .bind(18, row.signature_verified ? 1 : 0)
      .bind(19, row.schema_version)
      .bind(20, row.pii_scrubbed ? 1 : 0);
  // The audit anchors of an action are read from the top level of its payload only; other
  // events never fill these columns, whatever their payload carries.
  if (action_result) {
    insert.bind(21, plain_integer_member(row, "audit_sequence_number"))
        .bind(22, string_member(row, "audit_entry_hash"))
        .bind(23, string_member(row, "audit_signature"));
  } else {
    insert.bind(21, std::nullopt).bind(22, std::nullopt).bind(23, std::nullopt);
  }
  insert.bind(24, row.original_content_hash)
      .bind(25, row.scrub_signature)
      .bind(26, row.scrub_key_id)
      .bind(27, scrub_timestamp)
      .bind(28, row.agent_role)
      .bind(29, row.agent_template)
      .bind(30, row.deployment_domain)
      .bind(31, row.deployment_type)
      .bind(32, row.deployment_region)
      .bind(33, row.deployment_trust_mode)
      .bind(34, records::word(row.verification_source))
      .bind(35, row.cohort_scope)
      .bind(36, row.cohort_target_id)
      .bind(37, row.pqc_key_id)
      .bind(38, static_cast<std::int64_t>(trace_dedup_shard_key(row.agent_id_hash, row.trace_id,
                                                                row.thought_id, row.event_type,
                                                                row.attempt_index)))
      .bind(39, flag(row.scrub_ner_ran))
      .bind(40, row.scrub_applied_trace_level)
      .bind(41, row.scrub_model_digest)
      .bind(42, admitted_at);
}

std::uint64_t insert_batch(Connection& writer, std::span<const records::TraceEventRow> rows) {
  Transaction tx(writer);
  const std::string admitted_at = admission_instant_text(next_admission_instant(writer));

  std::uint64_t inserted = 0;
  {
    Statement insert = writer.prepare(kTraceEventInsertSql);
    for (const records::TraceEventRow& row : rows) {
      bind_event(insert, row, admitted_at);
      insert.run();
      inserted += static_cast<std::uint64_t>(writer.changes());
      insert.reset();
    }
  }
  {
    // Every row is walked, also those whose event was a conflict: a thought's signature may
    // arrive with a re-sent batch. The first signature stored for a thought stays.
    Statement insert = writer.prepare(kThoughtSignatureInsertSql);
    for (const records::TraceEventRow& row : rows) {
      if (!row.signature_ml_dsa_65) continue;
      insert.bind(1, row.thought_id).bind(2, *row.signature_ml_dsa_65).bind(3, row.pqc_key_id);
      insert.run();
      insert.reset();
    }
  }
  tx.commit();
  return inserted;
}

}  // namespace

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
    feed(0);
  };
  feed_text(agent_id_hash);
  feed_text(trace_id);
  feed_text(thought_id);
  feed_text(event_type_word);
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

TraceInsertCounts insert_trace_events(Connection& writer,
                                      std::span<const records::TraceEventRow> rows) {
  if (rows.empty()) return {};
  std::uint64_t inserted = 0;
  try {
    inserted = insert_batch(writer, rows);
  } catch (const SqliteError& e) {
    throw SqliteStoreError(SqliteStoreError::Kind::kBackend,
                           std::string("insert trace_events: ") + e.what());
  }
  const std::uint64_t total = rows.size();
  return {inserted, total > inserted ? total - inserted : 0};
}

}  // namespace fenra::persist::store::sqlite
