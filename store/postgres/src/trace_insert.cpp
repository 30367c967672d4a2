#include "fenra/store/postgres/trace_insert.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fenra/store/common/trace_columns.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

namespace {

constexpr std::string_view kLatestAdmissionSql =
    "SELECT MAX(admitted_at)::TIMESTAMPTZ AS m FROM fenralens.trace_events";
constexpr std::string_view kThoughtSignatureSql =
    "INSERT INTO fenralens.trace_thought_signatures (thought_id, signature_ml_dsa_65, "
    "pqc_key_id) VALUES ($1, $2, $3) ON CONFLICT (thought_id) DO NOTHING";
constexpr std::int64_t kInt32Max = 2147483647;
// One statement for the whole batch: every row of a trace (one per component) takes that
// trace's features, matched on (trace_id, thought_id).
constexpr std::string_view kUpdateFeaturesSql =
    "UPDATE fenralens.trace_events AS t SET extracted_features = u.features FROM (SELECT "
    "UNNEST($1::text[]) AS trace_id, UNNEST($2::text[]) AS thought_id, UNNEST($3::jsonb[]) AS "
    "features) AS u WHERE t.trace_id = u.trace_id AND t.thought_id = u.thought_id";

// Appends the row's 42 parameters in column order. Throws StoreError::Backend for an attempt
// index the INTEGER column cannot hold.
void append_row(const records::TraceEventRow& row, const PgParam& admitted_at,
                std::vector<PgParam>& params) {
  if (row.attempt_index > kInt32Max) {
    throw StoreError::backend("attempt_index " + std::to_string(row.attempt_index) +
                              " exceeds i32::MAX (postgres INT)");
  }
  const TraceAuditColumns audit = trace_audit_columns(row);
  const int shard = trace_dedup_shard_key(row.agent_id_hash, row.trace_id, row.thought_id,
                                          row.event_type, row.attempt_index);
  params.emplace_back(row.trace_id);
  params.emplace_back(row.thought_id);
  params.emplace_back(row.task_id);
  params.emplace_back(row.step_point);
  params.emplace_back(records::word(row.event_type));
  params.emplace_back(static_cast<std::int64_t>(row.attempt_index));
  params.emplace_back(row.ts);
  params.emplace_back(row.agent_name);
  params.emplace_back(row.agent_id_hash);
  params.emplace_back(row.cognitive_state);
  params.emplace_back(records::word(row.trace_level));
  params.emplace_back(trace_payload_text(row));
  params.emplace_back(row.cost_llm_calls);
  params.emplace_back(row.cost_tokens);
  params.emplace_back(row.cost_usd);
  params.emplace_back(row.signature);
  params.emplace_back(row.signing_key_id);
  params.emplace_back(row.signature_verified);
  params.emplace_back(row.schema_version);
  params.emplace_back(row.pii_scrubbed);
  params.emplace_back(audit.audit_sequence_number);
  params.emplace_back(audit.audit_entry_hash);
  params.emplace_back(audit.audit_signature);
  params.emplace_back(row.original_content_hash);
  params.emplace_back(row.scrub_signature);
  params.emplace_back(row.scrub_key_id);
  params.emplace_back(row.scrub_timestamp);
  params.emplace_back(row.agent_role);
  params.emplace_back(row.agent_template);
  params.emplace_back(row.deployment_domain);
  params.emplace_back(row.deployment_type);
  params.emplace_back(row.deployment_region);
  params.emplace_back(row.deployment_trust_mode);
  params.emplace_back(records::word(row.verification_source));
  params.emplace_back(row.cohort_scope);
  params.emplace_back(row.cohort_target_id);
  params.emplace_back(row.pqc_key_id);
  params.emplace_back(shard);
  params.emplace_back(row.scrub_ner_ran);
  params.emplace_back(row.scrub_applied_trace_level);
  params.emplace_back(row.scrub_model_digest);
  params.push_back(admitted_at);
}

// An open transaction on a borrowed connection. Until commit() succeeds the destructor rolls
// back, so a connection never goes back to the pool inside a transaction; a connection the
// server has dropped has nothing left to roll back, and the pool replaces it.
class Transaction {
 public:
  explicit Transaction(PgConnection& connection) : connection_(connection) {
    try {
      connection_.exec("BEGIN");
    } catch (const PgError& e) {
      throw StoreError::backend(std::string("begin tx: ") + e.what());
    }
    open_ = true;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!open_ || !connection_.ok()) return;
    try {
      connection_.exec("ROLLBACK");
    } catch (const PgError&) {
      // Nothing more to undo here: the failure that brought us here is what gets reported.
    }
  }
  // `label` names the write in the failure text ("commit: {e}", "commit llm_calls: {e}").
  void commit(std::string_view label = "commit") {
    open_ = false;  // a failed COMMIT ends the transaction on the server as well
    try {
      connection_.exec("COMMIT");
    } catch (const PgError& e) {
      throw StoreError::backend(std::string(label) + ": " + e.what());
    }
  }

 private:
  PgConnection& connection_;
  bool open_ = false;
};

// Concurrent batches that share events wait on each other's uncommitted index entries; if two
// took them in different orders they could deadlock, and one would fail. So every batch inserts
// its events in the order of the dedup key and offers its thought signatures in thought order
// (batch order within a thought, so the first signature of a thought is still the one kept).
std::vector<std::size_t> dedup_key_order(std::span<const records::TraceEventRow> rows) {
  struct Key {
    int shard;
    std::string_view agent_id_hash;
    std::string_view trace_id;
    std::string_view thought_id;
    std::string_view event_type;
    std::uint32_t attempt_index;
    base::Instant ts;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (const records::TraceEventRow& row : rows) {
    keys.push_back({trace_dedup_shard_key(row.agent_id_hash, row.trace_id, row.thought_id,
                                          row.event_type, row.attempt_index),
                    row.agent_id_hash, row.trace_id, row.thought_id, records::word(row.event_type),
                    row.attempt_index, row.ts});
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  return order;
}

std::vector<std::size_t> thought_order(std::span<const records::TraceEventRow> rows) {
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rows[a].thought_id < rows[b].thought_id;
  });
  return order;
}

std::optional<base::Instant> latest_admission(PgConnection& connection) {
  std::optional<PgResult> result;
  try {
    result.emplace(connection.exec(kLatestAdmissionSql));
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("read max admitted_at: ") + e.what());
  }
  try {
    return result->opt_instant(0, std::string_view("m"));
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("decode max admitted_at: ") + e.what());
  }
}

// The wire protocol counts a statement's parameters in 16 bits, so one statement takes at most
// 65,535. A larger batch is sent as several multi-row statements of whole rows, all inside the
// caller's transaction: the batch still lands whole or not at all.
constexpr std::size_t kMaxStatementParams = 65535;

// Runs `sql_for(n)` over consecutive groups of whole rows of `params` (`columns` per row) and
// answers the rows the statements affected. Throws PgError from the first failing statement.
std::uint64_t exec_in_groups(PgConnection& connection, std::size_t rows, std::size_t columns,
                             const std::vector<PgParam>& params,
                             std::string (*sql_for)(std::size_t)) {
  const std::size_t per_statement = kMaxStatementParams / columns;
  const std::span<const PgParam> all(params);
  std::uint64_t affected = 0;
  for (std::size_t first = 0; first < rows; first += per_statement) {
    const std::size_t n = std::min(per_statement, rows - first);
    affected += static_cast<std::uint64_t>(
        connection.exec(sql_for(n), all.subspan(first * columns, n * columns)).affected());
  }
  return affected;
}

constexpr std::string_view kLlmCallColumns[] = {"trace_id",
                                                "thought_id",
                                                "task_id",
                                                "parent_event_id",
                                                "parent_event_type",
                                                "parent_attempt_index",
                                                "attempt_index",
                                                "ts",
                                                "duration_ms",
                                                "handler_name",
                                                "service_name",
                                                "model",
                                                "base_url",
                                                "response_model",
                                                "prompt_tokens",
                                                "completion_tokens",
                                                "prompt_bytes",
                                                "completion_bytes",
                                                "cost_usd",
                                                "status",
                                                "error_class",
                                                "attempt_count",
                                                "retry_count",
                                                "prompt_hash",
                                                "prompt",
                                                "response_text"};
constexpr std::size_t kLlmCallColumnCount = std::size(kLlmCallColumns);

// The INTEGER columns take at most i32::MAX; a larger index fails the whole write before any
// statement is sent.
std::int64_t int32_index(std::uint32_t value, std::string_view member) {
  if (value > kInt32Max) {
    throw StoreError::backend(std::string(member) + " " + std::to_string(value) +
                              " exceeds i32::MAX");
  }
  return static_cast<std::int64_t>(value);
}

void append_llm_call(const records::LlmCallRow& row, std::vector<PgParam>& params) {
  const std::int64_t parent_attempt = int32_index(row.parent_attempt_index, "parent_attempt_index");
  const std::int64_t attempt = int32_index(row.attempt_index, "attempt_index");
  params.emplace_back(row.trace_id);
  params.emplace_back(row.thought_id);
  params.emplace_back(row.task_id);
  params.emplace_back(row.parent_event_id);
  params.emplace_back(records::word(row.parent_event_type));
  params.emplace_back(parent_attempt);
  params.emplace_back(attempt);
  params.emplace_back(row.ts);
  params.emplace_back(row.duration_ms);
  params.emplace_back(row.handler_name);
  params.emplace_back(row.service_name);
  params.emplace_back(row.model);
  params.emplace_back(row.base_url);
  params.emplace_back(row.response_model);
  params.emplace_back(row.prompt_tokens);
  params.emplace_back(row.completion_tokens);
  params.emplace_back(row.prompt_bytes);
  params.emplace_back(row.completion_bytes);
  params.emplace_back(row.cost_usd);
  params.emplace_back(records::word(row.status));
  params.emplace_back(row.error_class);
  params.emplace_back(row.attempt_count);
  params.emplace_back(row.retry_count);
  params.emplace_back(row.prompt_hash);
  params.emplace_back(row.prompt);
  params.emplace_back(row.response_text);
}

}  // namespace

std::string trace_llm_calls_insert_sql(std::size_t rows) {
  std::string sql;
  sql.reserve(2048);
  sql += "INSERT INTO fenralens.trace_llm_calls (";
  for (std::size_t i = 0; i < kLlmCallColumnCount; ++i) {
    if (i > 0) sql += ", ";
    sql += kLlmCallColumns[i];
  }
  sql += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ',';
    sql += '(';
    for (std::size_t i = 0; i < kLlmCallColumnCount; ++i) {
      if (i > 0) sql += ',';
      sql += '$';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  return sql;
}

std::uint64_t insert_trace_llm_calls(PgPool& pool, std::span<const records::LlmCallRow> rows) {
  if (rows.empty()) return 0;
  std::vector<PgParam> params;
  params.reserve(rows.size() * kLlmCallColumnCount);
  for (const records::LlmCallRow& row : rows) append_llm_call(row, params);

  PgPool::Client client = pool_get_with_retry(pool);
  Transaction tx(*client);
  std::uint64_t inserted = 0;
  try {
    inserted = exec_in_groups(*client, rows.size(), kLlmCallColumnCount, params,
                              trace_llm_calls_insert_sql);
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("insert trace_llm_calls: ") + e.what());
  }
  tx.commit("commit llm_calls");
  return inserted;
}

std::string trace_events_insert_sql(std::size_t rows) {
  const std::span<const std::string_view> columns = trace_event_insert_columns();
  std::string sql = "INSERT INTO fenralens.trace_events (";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += columns[i];
  }
  sql += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ',';
    sql += '(';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) sql += ',';
      sql += '$';
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  sql +=
      " ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
      "ts) DO NOTHING";
  return sql;
}

TraceInsertCounts insert_trace_events(PgPool& pool, std::span<const records::TraceEventRow> rows) {
  if (rows.empty()) return {};
  PgPool::Client client = pool_get_with_retry(pool);
  Transaction tx(*client);

  const PgParam admitted_at(
      next_trace_admission_instant(latest_admission(*client), base::Instant::now()));
  const std::vector<std::size_t> order = dedup_key_order(rows);
  std::vector<PgParam> params;
  params.reserve(rows.size() * kTraceEventInsertColumnCount);
  for (const std::size_t i : order) append_row(rows[i], admitted_at, params);

  std::uint64_t inserted = 0;
  try {
    inserted = exec_in_groups(*client, rows.size(), kTraceEventInsertColumnCount, params,
                              trace_events_insert_sql);
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("insert trace_events: ") + e.what());
  }

  // Every row is offered, also those whose event was a conflict: a thought's signature may
  // arrive with a re-sent batch. The first signature stored for a thought stays.
  try {
    for (const std::size_t i : thought_order(rows)) {
      const records::TraceEventRow& row = rows[i];
      if (!row.signature_ml_dsa_65) continue;
      client->exec(
          kThoughtSignatureSql,
          {PgParam(row.thought_id), PgParam(*row.signature_ml_dsa_65), PgParam(row.pqc_key_id)});
    }
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("insert trace_thought_signatures: ") + e.what());
  }

  tx.commit();
  const std::uint64_t total = rows.size();
  return {inserted, total > inserted ? total - inserted : 0};
}

void update_trace_features(PgPool& pool, std::span<const std::string> trace_ids,
                           std::span<const std::string> thought_ids,
                           std::span<const std::string> features) {
  if (trace_ids.empty()) return;
  std::optional<PgPool::Client> taken;
  try {
    taken.emplace(pool_get_with_retry(pool));
  } catch (const StoreError& e) {
    throw StoreError::backend("update_features_batch: " + e.detail());
  }
  PgPool::Client& client = *taken;
  try {
    client->exec(kUpdateFeaturesSql, {text_array_param(trace_ids), text_array_param(thought_ids),
                                      text_array_param(features)});
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("update_features_batch: ") + e.what());
  }
}

}  // namespace fenra::store::postgres
