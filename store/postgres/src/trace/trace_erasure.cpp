// The erasures on PostgreSQL: one transaction each on one pooled client. Every statement's
// failure is the backend error "<step>: <client error>"; until the commit succeeds the guard
// rolls back, so a client never returns to the pool inside a transaction and nothing of a failed
// erasure stays. The per-trace statements take every collected id at once as a text[].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/trace/erasure_audit.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/postgres/trace_store.hpp"
#include "fenra/store/postgres/visibility.hpp"

namespace fenra::store::postgres {

using namespace store::trace;

namespace {

namespace pg = store::postgres;
using store::StoreError;

pg::PgResult run(pg::PgConnection& connection, std::string_view step, std::string_view sql,
                 std::initializer_list<pg::PgParam> params) {
  try {
    return connection.exec(sql, params);
  } catch (const pg::PgError& error) {
    throw StoreError::backend(std::string(step) + ": " + error.what());
  }
}

class Transaction {
 public:
  Transaction(pg::PgConnection& connection, std::string_view begin_step) : connection_(connection) {
    run(connection_, begin_step, "BEGIN", {});
    open_ = true;
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (!open_ || !connection_.ok()) return;
    try {
      connection_.exec("ROLLBACK");
    } catch (const pg::PgError&) {
      // The failure that brought us here is the one reported; a dead link ends the
      // transaction on the server as well.
    }
  }
  void commit(std::string_view step) {
    open_ = false;  // a failed COMMIT ends the transaction on the server too
    run(connection_, step, "COMMIT", {});
  }

 private:
  pg::PgConnection& connection_;
  bool open_ = false;
};

pg::PgPool::Client take_client(pg::PgPool& pool) {
  try {
    return pool.get();
  } catch (const pg::PgError& error) {
    throw StoreError::backend(std::string("pool: ") + error.what());
  }
}

std::vector<std::string> first_column(const pg::PgResult& result) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    out.push_back(pg::decode_column(result, row, 0, &pg::PgResult::text));
  }
  return out;
}

std::uint64_t affected(const pg::PgResult& result) {
  return static_cast<std::uint64_t>(result.affected());
}

}  // namespace

DsarDeleteReport delete_traces_for_agent(pg::PgPool& pool, const std::string& agent_id_hash,
                                         const std::string& signature_key_id,
                                         bool include_federation_key) {
  pg::PgPool::Client client = take_client(pool);
  pg::PgConnection& db = *client;
  Transaction tx(db, "begin tx");
  DsarDeleteReport counts;
  const std::vector<std::string> trace_ids =
      first_column(run(db, "collect trace_ids",
                       "SELECT DISTINCT trace_id FROM fenralens.trace_events WHERE agent_id_hash "
                       "= $1 AND signing_key_id = $2",
                       {agent_id_hash, signature_key_id}));
  if (!trace_ids.empty()) {
    counts.trace_llm_calls_deleted =
        affected(run(db, "delete trace_llm_calls",
                     "DELETE FROM fenralens.trace_llm_calls WHERE trace_id = ANY($1::text[])",
                     {pg::text_array_param(trace_ids)}));
  }
  counts.trace_events_deleted = affected(
      run(db, "delete trace_events",
          "DELETE FROM fenralens.trace_events WHERE agent_id_hash = $1 AND signing_key_id = $2",
          {agent_id_hash, signature_key_id}));
  if (include_federation_key) {
    const std::vector<std::string> key_ids =
        first_column(run(db, "collect target_key_ids",
                         "SELECT key_id FROM fenralens.federation_keys WHERE identity_type = "
                         "'agent' AND identity_ref = $1 AND key_id = $2",
                         {agent_id_hash, signature_key_id}));
    if (!key_ids.empty()) {
      const pg::PgParam keys = pg::text_array_param(key_ids);
      // Revocations first, while the key rows whose public keys they may name by hash still
      // exist; the directory's foreign keys do not cascade.
      counts.federation_revocations_deleted = affected(run(
          db, "delete federation_revocations",
          "DELETE FROM fenralens.federation_revocations WHERE revoked_key_id = ANY($1::text[]) "
          "OR revoked_key_sha256_ed25519_raw IN (SELECT encode(sha256(decode("
          "k.pubkey_ed25519_base64, 'base64')), 'hex') FROM fenralens.federation_keys k WHERE "
          "k.key_id = ANY($1::text[])) OR revoking_key_id = ANY($1::text[]) OR scrub_key_id    = "
          "ANY($1::text[])",
          {keys}));
      counts.federation_attestations_deleted =
          affected(run(db, "delete federation_attestations",
                       "DELETE FROM fenralens.federation_attestations WHERE attesting_key_id = "
                       "ANY($1::text[]) OR attested_key_id  = ANY($1::text[]) OR scrub_key_id     "
                       "= ANY($1::text[])",
                       {keys}));
      counts.federation_keys_deleted = affected(
          run(db, "delete federation_keys",
              "DELETE FROM fenralens.federation_keys WHERE key_id = ANY($1::text[])", {keys}));
    }
  }
  if (counts.trace_events_deleted > 0 || counts.trace_llm_calls_deleted > 0 ||
      counts.federation_keys_deleted > 0 || counts.federation_attestations_deleted > 0 ||
      counts.federation_revocations_deleted > 0) {
    run(db, "dsar announcement",
        "INSERT INTO fenralens.hard_case_events (event_id, kind, target_key_id, subject_key_id, "
        "detail, emitted_at) VALUES ($1, $2, $3, $4, $5::jsonb, NOW()) ON CONFLICT (event_id) DO "
        "NOTHING",
        {crypto::random_uuid_v4(), "trace_erasure", agent_id_hash, std::nullopt,
         dsar_audit_detail(agent_id_hash, signature_key_id, counts)});
  }
  tx.commit("commit dsar tx");
  counts.deleted_at = base::Instant::now();
  return counts;
}

TraceErasureReport delete_traces_for_agent_id_hash(pg::PgPool& pool,
                                                   const std::string& agent_id_hash,
                                                   base::Instant erased_at) {
  // TIMESTAMPTZ keeps microseconds: the instant reported is the one the rows carry.
  erased_at.nanos -= erased_at.nanos % 1000;
  pg::PgPool::Client client = take_client(pool);
  pg::PgConnection& db = *client;
  Transaction tx(db, "begin erasure tx");
  TraceErasureReport counts;
  counts.erased_at = erased_at;
  const std::vector<std::string> trace_ids = first_column(
      run(db, "collect trace_ids",
          "SELECT DISTINCT trace_id FROM fenralens.trace_events WHERE agent_id_hash = $1",
          {agent_id_hash}));
  if (!trace_ids.empty()) {
    const pg::PgParam ids = pg::text_array_param(trace_ids);
    // The tombstones run before the trace rows go, so no detection is left naming a deleted
    // trace; one tombstoned earlier keeps its erased_at and is not counted.
    counts.detection_events_tombstoned =
        affected(run(db, "tombstone detection_events",
                     "UPDATE fenralens_derived.detection_events SET trace_id = NULL, body_sha256 "
                     "= NULL, canonical_bytes = NULL, erased_at = $2 WHERE trace_id = "
                     "ANY($1::text[]) AND erased_at IS NULL",
                     {ids, erased_at}));
    counts.trace_llm_calls = affected(
        run(db, "delete trace_llm_calls",
            "DELETE FROM fenralens.trace_llm_calls WHERE trace_id = ANY($1::text[])", {ids}));
  }
  counts.trace_events =
      affected(run(db, "delete trace_events",
                   "DELETE FROM fenralens.trace_events WHERE agent_id_hash = $1", {agent_id_hash}));
  if (counts.trace_events > 0 || counts.trace_llm_calls > 0 ||
      counts.detection_events_tombstoned > 0) {
    run(db, "emit trace_erasure audit",
        "INSERT INTO fenralens.hard_case_events (event_id, kind, target_key_id, subject_key_id, "
        "detail, emitted_at) VALUES ($1, $2, $3, $4, $5::jsonb, $6) ON CONFLICT (event_id) DO "
        "NOTHING",
        {crypto::random_uuid_v4(), "trace_erasure", agent_id_hash, std::nullopt,
         erasure_audit_detail(agent_id_hash, counts), erased_at});
  }
  tx.commit("commit erasure tx");
  return counts;
}

}  // namespace fenra::store::postgres
