#include "fenra/store/sqlite/trace_insert.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/store/common/read_query/trace_filter.hpp"
#include "fenra/store/common/trace_columns.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::store::sqlite {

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

// The batch's admission instant (next_trace_admission_instant over the latest stamp stored). A
// stored stamp that does not read as an instant is ignored.
base::Instant next_admission_instant(Connection& writer) {
  std::optional<base::Instant> latest;
  {
    Statement probe = writer.prepare(kLatestAdmission);
    if (probe.step() && probe.column_type(0) == ColumnType::kText) {
      try {
        latest = base::parse_rfc3339_strict(probe.column_text(0));
      } catch (const base::InstantParseError&) {
        // Left as none: the clock decides.
      }
    }
  }
  return next_trace_admission_instant(latest, base::Instant::now());
}

std::optional<std::int64_t> widen(const std::optional<std::int32_t>& value) {
  if (!value) return std::nullopt;
  return *value;
}

std::optional<std::int64_t> flag(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

// The stored text of the last instant asked for. A batch's rows share one scrub timestamp, and a
// trace's components mostly share theirs, so most rows format none.
class InstantText {
 public:
  const std::string& of(base::Instant instant) {
    if (!last_ || last_->first != instant) {
      last_.emplace(instant, read_query::record_instant_text(instant));
    }
    return last_->second;
  }

 private:
  std::optional<std::pair<base::Instant, std::string>> last_;
};

struct EventTexts {
  InstantText ts;
  InstantText scrub_timestamp;
};

// Binds parameters 1 to 41 of `row`. The admission stamp (42) is the batch's, bound once before
// the first row: a reset keeps a statement's bindings, and every other parameter is bound again
// for each row, a NULL included, so nothing of an earlier row is left behind.
void bind_event(Statement& insert, const records::TraceEventRow& row, EventTexts& texts) {
  std::optional<std::string_view> scrub_timestamp;
  if (row.scrub_timestamp) scrub_timestamp = texts.scrub_timestamp.of(*row.scrub_timestamp);

  insert.bind(1, row.trace_id)
      .bind(2, row.thought_id)
      .bind(3, row.task_id)
      .bind(4, row.step_point)
      .bind(5, records::word(row.event_type))
      .bind(6, static_cast<std::int64_t>(row.attempt_index))
      .bind(7, texts.ts.of(row.ts))
      .bind(8, row.agent_name)
      .bind(9, row.agent_id_hash)
      .bind(10, row.cognitive_state)
      .bind(11, records::word(row.trace_level))
      .bind(12, trace_payload_text(row))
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
  const TraceAuditColumns audit = trace_audit_columns(row);
  insert.bind(21, audit.audit_sequence_number)
      .bind(22, audit.audit_entry_hash)
      .bind(23, audit.audit_signature);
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
      .bind(41, row.scrub_model_digest);
}

std::uint64_t insert_batch(Connection& writer, std::span<const records::TraceEventRow> rows) {
  // Immediate: the admission instant is read from the stored rows, so the write lock must be
  // held from that read on. Deferred, a writer of another process committing in between would
  // fail the batch at once ("database is locked") and could stamp an instant behind its rows.
  Transaction tx(writer, Transaction::Begin::kImmediate);
  const std::string admitted_at =
      read_query::admission_instant_text(next_admission_instant(writer));

  std::uint64_t inserted = 0;
  {
    Statement insert = writer.prepare(kTraceEventInsertSql);
    insert.bind(42, admitted_at);
    EventTexts texts;
    for (const records::TraceEventRow& row : rows) {
      bind_event(insert, row, texts);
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
      // The signature (kilobytes of base64) is the row's, alive through run().
      insert.bind(1, row.thought_id)
          .bind_unowned(2, *row.signature_ml_dsa_65)
          .bind(3, row.pqc_key_id);
      insert.run();
      insert.reset();
    }
  }
  tx.commit();
  return inserted;
}

void bind_llm_call(Statement& insert, const records::LlmCallRow& row) {
  insert.bind(1, row.trace_id)
      .bind(2, row.thought_id)
      .bind(3, row.task_id)
      .bind(4, row.parent_event_id)
      .bind(5, records::word(row.parent_event_type))
      .bind(6, static_cast<std::int64_t>(row.parent_attempt_index))
      .bind(7, static_cast<std::int64_t>(row.attempt_index))
      .bind(8, read_query::record_instant_text(row.ts))
      .bind(9, row.duration_ms)
      .bind(10, row.handler_name)
      .bind(11, row.service_name)
      .bind(12, row.model)
      .bind(13, row.base_url)
      .bind(14, row.response_model)
      .bind(15, widen(row.prompt_tokens))
      .bind(16, widen(row.completion_tokens))
      .bind(17, widen(row.prompt_bytes))
      .bind(18, widen(row.completion_bytes))
      .bind(19, row.cost_usd)
      .bind(20, records::word(row.status))
      .bind(21, row.error_class)
      .bind(22, widen(row.attempt_count))
      .bind(23, widen(row.retry_count))
      .bind(24, row.prompt_hash)
      .bind(25, row.prompt)
      .bind(26, row.response_text);
}

}  // namespace

const std::string_view kTraceLlmCallInsertSql =
    "INSERT INTO trace_llm_calls (trace_id, thought_id, task_id, parent_event_id, "
    "parent_event_type, parent_attempt_index, attempt_index, ts, duration_ms, handler_name, "
    "service_name, model, base_url, response_model, prompt_tokens, completion_tokens, "
    "prompt_bytes, completion_bytes, cost_usd, status, error_class, attempt_count, retry_count, "
    "prompt_hash, prompt, response_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26)";

std::uint64_t insert_trace_llm_calls(Connection& writer,
                                     std::span<const records::LlmCallRow> rows) {
  if (rows.empty()) return 0;
  std::uint64_t inserted = 0;
  try {
    Transaction tx(writer, Transaction::Begin::kImmediate);
    {
      Statement insert = writer.prepare(kTraceLlmCallInsertSql);
      for (const records::LlmCallRow& row : rows) {
        bind_llm_call(insert, row);
        insert.run();
        inserted += static_cast<std::uint64_t>(writer.changes());
        insert.reset();
      }
    }
    tx.commit();
  } catch (const SqliteError& e) {
    throw SqliteStoreError(SqliteStoreError::Kind::kBackend,
                           std::string("insert trace_llm_calls: ") + e.what());
  }
  return inserted;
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

}  // namespace fenra::store::sqlite
