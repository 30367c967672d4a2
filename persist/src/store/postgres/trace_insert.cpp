/*
 * Stores a batch of trace events, and the post-quantum signatures of their thoughts, in one
 * PostgreSQL transaction. insert_trace_events picks one admission instant for the batch, flattens
 * the rows into positional parameters, runs a single multi-row INSERT, then offers the signatures
 * and commits. Binding is by position, so the column list, the placeholders and append_row have to
 * keep the same order. Rows already stored are skipped by the conflict clause and reported as the
 * difference between rows offered and rows inserted. A failure surfaces as an exception, and the
 * transaction's destructor then rolls back.
 */
#include "store/postgres/trace_insert.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "fenra/base/json/writer.hpp"
#include "store/sqlite/trace_insert.hpp"

namespace fenra::persist::store::postgres {

namespace {

// append_row pushes its values in exactly this order; a change here needs the same change there
// and in kTraceEventInsertColumnCount. Too many names would not compile, but too few would leave
// empty names at the end.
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

// An aggregate without GROUP BY returns one row even for an empty table, so reading row 0 is valid
// and gives NULL there.
constexpr std::string_view kLatestAdmissionSql =
    "SELECT MAX(admitted_at)::TIMESTAMPTZ AS m FROM fenralens.trace_events";
constexpr std::string_view kThoughtSignatureSql =
    "INSERT INTO fenralens.trace_thought_signatures (thought_id, signature_ml_dsa_65, "
    "pqc_key_id) VALUES ($1, $2, $3) ON CONFLICT (thought_id) DO NOTHING";
constexpr std::int64_t kInt32Max = 2147483647;

// A plain JSON integer: optional '-', then digits only (no fraction, no exponent), within 64 bits.
std::optional<std::int64_t> plain_integer(const base::json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  // Skips the sign so that the digit scan sees digits only. An empty text and a lone "-" both have
  // nothing left and are refused on the next line.
  const std::size_t digits_from = (!text.empty() && text[0] == '-') ? 1 : 0;
  if (text.size() == digits_from) return std::nullopt;
  for (std::size_t i = digits_from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  std::int64_t out = 0;
  // The scan has already ruled out fractions and exponents, so what can still fail is the range:
  // 9223372036854775808 is one too large and gives no value.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A member that is missing or not a string gives no value, which the insert stores as NULL instead
// of failing the batch.
std::optional<std::string> string_member(const records::TraceEventRow& row, const char* name) {
  auto it = row.payload.find(name);
  if (it == row.payload.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

// The payload as one JSON object; the map keeps its members in ascending name order. jsonb
// normalises the text anyway, so only the members and their values matter.
std::string payload_text(const records::TraceEventRow& row) {
  // An empty payload comes out as "{}", not as NULL.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : row.payload) {
    if (!first) out += ',';
    first = false;
    base::json::write_string(name, out);
    out += ':';
    base::json::write_compact(value, out);
  }
  out += '}';
  return out;
}

// Appends the row's 42 parameters in column order. Throws StoreError::Backend for an attempt
// index the INTEGER column cannot hold.
void append_row(const records::TraceEventRow& row, const PgParam& admitted_at,
                std::vector<PgParam>& params) {
  // Checked before any parameter of the row is appended. 2147483647 passes and 2147483648 throws,
  // which abandons the whole batch, not just this row.
  if (row.attempt_index > kInt32Max) {
    throw StoreError::backend("attempt_index " + std::to_string(row.attempt_index) +
                              " exceeds i32::MAX (postgres INT)");
  }
  const TraceAuditColumns audit = trace_audit_columns(row);
  // Computed by the SQLite store's function, so both stores derive the same shard. The shard is
  // part of the conflict target, so a change in its derivation would let a re-sent event in as a
  // new row.
  const int shard = sqlite::trace_dedup_shard_key(row.agent_id_hash, row.trace_id, row.thought_id,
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
  params.emplace_back(payload_text(row));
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
  // If BEGIN fails the constructor throws and the destructor never runs, so no ROLLBACK is sent
  // for a transaction that did not start.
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
  void commit() {
    open_ = false;  // a failed COMMIT ends the transaction on the server as well
    try {
      connection_.exec("COMMIT");
    } catch (const PgError& e) {
      throw StoreError::backend(std::string("commit: ") + e.what());
    }
  }

 private:
  PgConnection& connection_;
  bool open_ = false;
};

// Two try blocks keep a failed query apart from a value that does not decode. The result sits in
// an optional so that it outlives the first block. No value means the table holds no admission
// yet.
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

}  // namespace

std::span<const std::string_view> trace_event_insert_columns() { return kColumns; }

// Expects at least one row, since zero would leave VALUES with nothing after it. PostgreSQL
// accepts at most 65535 parameters in a statement, which at 42 columns allows 1560 rows.
std::string trace_events_insert_sql(std::size_t rows) {
  std::string sql = "INSERT INTO fenralens.trace_events (";
  for (std::size_t i = 0; i < kColumns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += kColumns[i];
  }
  sql += ") VALUES ";
  std::size_t n = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ',';
    sql += '(';
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      if (i > 0) sql += ',';
      sql += '$';
      // The number runs on across rows and does not restart: the first row takes $1 to $42, the
      // second $43 to $84, matching the flat parameter vector.
      sql += std::to_string(++n);
    }
    sql += ')';
  }
  // DO NOTHING also covers duplicates inside the same batch. ts belongs to the key, so the same
  // attempt with another timestamp is a separate row. PostgreSQL needs a unique index over these
  // columns for the clause to be accepted.
  sql +=
      " ON CONFLICT (shard_key, agent_id_hash, trace_id, thought_id, event_type, attempt_index, "
      "ts) DO NOTHING";
  return sql;
}

// Only ActionResult rows fill the audit columns; for other event types all three stay NULL even if
// the payload has such members. A member of the wrong type leaves just its own column NULL.
TraceAuditColumns trace_audit_columns(const records::TraceEventRow& row) {
  TraceAuditColumns out;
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

// Returns a whole microsecond, the resolution of a PostgreSQL timestamp, strictly later than the
// latest one. If the clock is ahead, its truncated value serves; if it is equal or behind, the
// latest is advanced by one microsecond.
base::Instant next_trace_admission_instant(std::optional<base::Instant> latest, base::Instant now) {
  const base::Instant cut{now.seconds, now.nanos / 1000 * 1000};
  if (!latest || *latest < cut) return cut;
  // In seconds and nanoseconds: far instants do not fit nanoseconds in 64 bits.
  base::Instant next{latest->seconds, latest->nanos / 1000 * 1000 + 1000};
  // Carries into the seconds: a latest of 10 s and 999999000 ns becomes 1000000000 ns after the
  // step, hence 11 s and 0 ns.
  if (next.nanos >= 1'000'000'000) {
    next.nanos -= 1'000'000'000;
    ++next.seconds;
  }
  return next;
}

TraceInsertCounts insert_trace_events(PgPool& pool, std::span<const records::TraceEventRow> rows) {
  // An empty batch returns zero counts without borrowing a connection.
  if (rows.empty()) return {};
  PgPool::Client client = pool_get_with_retry(pool);
  // Declared after the client so that it is destroyed first: a rollback still runs on the borrowed
  // connection before that goes back to the pool.
  Transaction tx(*client);

  const PgParam admitted_at(
      next_trace_admission_instant(latest_admission(*client), base::Instant::now()));
  std::vector<PgParam> params;
  params.reserve(rows.size() * kTraceEventInsertColumnCount);
  // All rows are converted before the INSERT is sent, so an attempt index out of range stops the
  // batch with nothing written.
  for (const records::TraceEventRow& row : rows) append_row(row, admitted_at, params);

  std::uint64_t inserted = 0;
  try {
    // The affected count leaves out rows skipped by the conflict clause, which makes it the number
    // of new events.
    inserted = static_cast<std::uint64_t>(
        client->exec(trace_events_insert_sql(rows.size()), params).affected());
  } catch (const PgError& e) {
    throw StoreError::backend(std::string("insert trace_events: ") + e.what());
  }

  // Every row is offered, also those whose event was a conflict: a thought's signature may
  // arrive with a re-sent batch. The first signature stored for a thought stays.
  try {
    for (const records::TraceEventRow& row : rows) {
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
  // For 5 rows offered and 3 inserted this gives 3 and 2. The comparison keeps the unsigned
  // subtraction from wrapping.
  return {inserted, total > inserted ? total - inserted : 0};
}

}  // namespace fenra::persist::store::postgres
