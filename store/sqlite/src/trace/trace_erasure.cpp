// The erasures on SQLite: one transaction each on the writer, under its mutex from BEGIN to
// COMMIT or ROLLBACK, so readers see the corpus before or after the whole erasure. Trace ids are
// collected first because the LLM-call deletes and the tombstones find their rows through them,
// and they exist only while the trace events do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/crypto/uuid.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/trace/erasure_audit.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/trace_store.hpp"

namespace fenra::store::sqlite {

using namespace store::trace;

namespace {

namespace sq = store::sqlite;

std::vector<std::string> collect_ids(sq::Statement& select) {
  std::vector<std::string> ids;
  while (select.step()) ids.push_back(select.column_text(0));
  return ids;
}

// Runs `statement` once per id bound as ?1 (after the bindings already set from ?2 on) and sums
// the rows it changed.
std::uint64_t per_id(sq::Connection& db, sq::Statement& statement,
                     std::span<const std::string> ids) {
  std::uint64_t changed = 0;
  for (const std::string& id : ids) {
    statement.reset();
    statement.bind(1, id).run();
    changed += static_cast<std::uint64_t>(db.changes());
  }
  return changed;
}

void insert_audit_row(sq::Connection& db, const std::string& agent_id_hash,
                      const std::string& detail, const std::string& emitted_at) {
  sq::Statement audit = db.prepare(
      "INSERT INTO hard_case_events (event_id, kind, target_key_id, subject_key_id, detail, "
      "emitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(event_id) DO NOTHING");
  audit
      .bind_all(crypto::random_uuid_v4(), "trace_erasure", agent_id_hash, std::nullopt, detail,
                emitted_at)
      .run();
}

// The transaction body with its failures worded "<label>: <sqlite error>"; a failure of the
// random source passes as it is (the transaction rolls back all the same).
template <typename Body>
auto in_transaction(sq::SqliteBackend& backend, std::string_view label, Body&& body) {
  try {
    return backend.run_writer_task([&](sq::Connection& db) {
      sq::Transaction tx(db, sq::Transaction::Begin::kImmediate);
      auto result = body(db);
      tx.commit();
      return result;
    });
  } catch (const sq::SqliteError& error) {
    throw store::StoreError::backend(std::string(label) + ": " + error.what());
  }
}

}  // namespace

DsarDeleteReport delete_traces_for_agent(sq::SqliteBackend& backend,
                                         const std::string& agent_id_hash,
                                         const std::string& signature_key_id,
                                         bool include_federation_key) {
  DsarDeleteReport report = in_transaction(backend, "dsar tx", [&](sq::Connection& db) {
    DsarDeleteReport counts;
    sq::Statement select = db.prepare(
        "SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1 AND "
        "signing_key_id = ?2");
    select.bind_all(agent_id_hash, signature_key_id);
    const std::vector<std::string> trace_ids = collect_ids(select);
    if (!trace_ids.empty()) {
      sq::Statement calls = db.prepare("DELETE FROM trace_llm_calls WHERE trace_id = ?1");
      counts.trace_llm_calls_deleted = per_id(db, calls, trace_ids);
    }
    db.prepare("DELETE FROM trace_events WHERE agent_id_hash = ?1 AND signing_key_id = ?2")
        .bind_all(agent_id_hash, signature_key_id)
        .run();
    counts.trace_events_deleted = static_cast<std::uint64_t>(db.changes());
    if (include_federation_key) {
      sq::Statement keys = db.prepare(
          "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = "
          "?1 AND key_id = ?2");
      keys.bind_all(agent_id_hash, signature_key_id);
      const std::vector<std::string> key_ids = collect_ids(keys);
      if (!key_ids.empty()) {
        // The rows naming the key go first: the directory's foreign keys do not cascade, and the
        // revocation match hashes the key row's public key, so that row must still be there.
        sq::Statement revocations = db.prepare(
            "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR "
            "revoked_key_sha256_ed25519_raw = (SELECT fenra_sha256_ed25519_raw("
            "pubkey_ed25519_base64) FROM federation_keys WHERE key_id = ?1) OR revoking_key_id = "
            "?1 OR scrub_key_id    = ?1");
        sq::Statement attestations = db.prepare(
            "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id  "
            "= ?1 OR scrub_key_id     = ?1");
        sq::Statement key_rows = db.prepare("DELETE FROM federation_keys WHERE key_id = ?1");
        for (const std::string& key_id : key_ids) {
          const std::span<const std::string> one(&key_id, 1);
          counts.federation_revocations_deleted += per_id(db, revocations, one);
          counts.federation_attestations_deleted += per_id(db, attestations, one);
          counts.federation_keys_deleted += per_id(db, key_rows, one);
        }
      }
    }
    if (counts.trace_events_deleted > 0 || counts.trace_llm_calls_deleted > 0 ||
        counts.federation_keys_deleted > 0 || counts.federation_attestations_deleted > 0 ||
        counts.federation_revocations_deleted > 0) {
      insert_audit_row(db, agent_id_hash,
                       dsar_audit_detail(agent_id_hash, signature_key_id, counts),
                       base::format_rfc3339_offset(base::Instant::now()));
    }
    return counts;
  });
  report.deleted_at = base::Instant::now();
  return report;
}

TraceErasureReport delete_traces_for_agent_id_hash(sq::SqliteBackend& backend,
                                                   const std::string& agent_id_hash,
                                                   base::Instant erased_at) {
  const std::string erased_text = base::format_rfc3339_offset(erased_at);
  return in_transaction(backend, "erasure tx", [&](sq::Connection& db) {
    TraceErasureReport counts;
    counts.erased_at = erased_at;
    sq::Statement select =
        db.prepare("SELECT DISTINCT trace_id FROM trace_events WHERE agent_id_hash = ?1");
    select.bind(1, agent_id_hash);
    const std::vector<std::string> trace_ids = collect_ids(select);
    if (!trace_ids.empty()) {
      // Every tombstone before the first LLM-call delete; a detection tombstoned earlier keeps
      // its first erased_at and is not counted again.
      sq::Statement tombstone = db.prepare(
          "UPDATE fenralens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, "
          "canonical_bytes = NULL, erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL");
      tombstone.bind(2, erased_text);
      counts.detection_events_tombstoned = per_id(db, tombstone, trace_ids);
      sq::Statement calls = db.prepare("DELETE FROM trace_llm_calls WHERE trace_id = ?1");
      counts.trace_llm_calls = per_id(db, calls, trace_ids);
    }
    db.prepare("DELETE FROM trace_events WHERE agent_id_hash = ?1").bind(1, agent_id_hash).run();
    counts.trace_events = static_cast<std::uint64_t>(db.changes());
    if (counts.trace_events > 0 || counts.trace_llm_calls > 0 ||
        counts.detection_events_tombstoned > 0) {
      insert_audit_row(db, agent_id_hash, erasure_audit_detail(agent_id_hash, counts), erased_text);
    }
    return counts;
  });
}

}  // namespace fenra::store::sqlite
