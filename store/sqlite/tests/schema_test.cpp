// The constraints, triggers, generated columns and foreign keys of the trace, key, attestation
// and revocation tables, exercised through plain SQL on a freshly migrated database.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/store/sqlite/backend.hpp"

namespace fenra::store::sqlite {
namespace {

constexpr const char* kAccordHolderMessage =
    "federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST "
    "carry attestation_evidence (v2.5.0 / FenraPersist#102 Ask 8)";
constexpr const char* kUnsignedFederationTierMessage =
    "federation_attestations: tier=federation requires a non-empty scrub_signature_classical "
    "(federation \u27f9 signed; MRG \u00a710.1.5 AV-60). A deferred-signature row must be "
    "tier=local.";
constexpr const char* kTraceScopeMessage =
    "trace_events.cohort_scope must be one of "
    "self/family/community/affiliations/species/biosphere/federation";

class MigratedSchema : public ::testing::Test {
 protected:
  MigratedSchema() : db_(Connection::open(":memory:", kWriterOpenFlags)) {
    db_.execute_batch("PRAGMA foreign_keys = ON;");
    base::log::Capture quiet;  // the runner logs every migration it applies
    run_sqlite_migrations(db_);
  }

  // Runs `sql` and returns the database's refusal, or none when it was accepted.
  std::optional<std::string> refusal(const std::string& sql) {
    try {
      db_.execute_batch(sql);
      return std::nullopt;
    } catch (const SqliteError& e) {
      if (db_.in_transaction()) db_.execute_batch("ROLLBACK");
      return std::string(e.what());
    }
  }

  std::optional<std::string> scalar(const std::string& sql) {
    Statement s = db_.prepare_uncached(sql);
    EXPECT_TRUE(s.step()) << sql;
    if (s.column_type(0) == ColumnType::kInteger) return std::to_string(s.column_int64(0));
    return s.column_optional_text(0);
  }

  // A key row signed by `signer`; `evidence` is SQL text (NULL or a quoted literal).
  static std::string key_insert(const std::string& key_id, const std::string& identity_type,
                                const std::string& evidence = "NULL",
                                const std::string& signer = "") {
    return "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
           "identity_type, identity_ref, valid_from, registration_envelope, "
           "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
           "persist_row_hash, admitted_at, attestation_evidence) VALUES ('" +
           key_id + "', 'AAAA', 'hybrid', '" + identity_type +
           "', 'ref', '2025-01-01T00:00:00+00:00', '{}', zeroblob(32), 'sig', '" +
           (signer.empty() ? key_id : signer) +
           "', '2025-01-01T00:00:00+00:00', 'rowhash', '2025-01-01T00:00:00.000000Z', " + evidence +
           ");";
  }

  static std::string attestation_insert(const std::string& id, const std::string& tier,
                                        const std::string& classical,
                                        const std::string& envelope = "{}",
                                        const std::string& subjects = "[]") {
    return "INSERT INTO federation_attestations (attestation_id, attesting_key_id, "
           "attested_key_id, attestation_type, asserted_at, attestation_envelope, "
           "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
           "persist_row_hash, subject_key_ids, tier, admitted_at) VALUES ('" +
           id + "', 'k-root', 'k-subject', 'scores', '2025-01-01T00:00:00+00:00', '" + envelope +
           "', zeroblob(32), '" + classical +
           "', 'k-root', '2025-01-01T00:00:00+00:00', 'rowhash', '" + subjects + "', '" + tier +
           "', '2025-01-01T00:00:00.000000Z');";
  }

  static std::string revocation_insert(const std::string& id, const std::string& digest) {
    return "INSERT INTO federation_revocations (revocation_id, revoking_key_id, revoked_at, "
           "effective_at, revocation_envelope, original_content_hash, "
           "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash, "
           "admitted_at, revoked_key_sha256_ed25519_raw) VALUES ('" +
           id +
           "', 'k-root', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00', '{}', "
           "zeroblob(32), 'sig', 'k-root', '2025-01-01T00:00:00+00:00', 'rowhash', "
           "'2025-01-01T00:00:00.000000Z', " +
           digest + ");";
  }

  static std::string trace_insert(const std::string& thought, const std::string& ts,
                                  const std::string& scope = "federation") {
    return "INSERT INTO trace_events (trace_id, thought_id, event_type, ts, trace_level, payload, "
           "agent_id_hash, shard_key, cohort_scope) VALUES ('trace-1', '" +
           thought + "', 'DMA_RESULTS', '" + ts + "', 'generic', '{}', 'agent', 7, '" + scope +
           "');";
  }

  Connection db_;
};

TEST_F(MigratedSchema, CarriesEveryNamedTableIndexAndTrigger) {
  struct Object {
    const char* type;
    const char* name;
  };
  const Object objects[] = {
      {"table", "trace_events"},
      {"table", "trace_llm_calls"},
      {"table", "trace_thought_signatures"},
      {"table", "trace_events_factor_rollup_1h"},
      {"table", "trace_events_factor_rollup_meta"},
      {"table", "accord_public_keys"},
      {"table", "edge_detection_events"},
      {"table", "fenralens_derived_calibration_bundles"},
      {"table", "fenralens_derived_detection_events"},
      {"table", "federation_keys"},
      {"table", "federation_key_registration_history"},
      {"table", "federation_attestations"},
      {"table", "attestation_subjects"},
      {"table", "federation_revocations"},
      {"table", "federation_revocation_quorum_state"},
      {"table", "federation_role_withdrawals"},
      {"table", "canonical_role_withdrawal"},
      {"table", "federation_withdraws_admission_depths"},
      {"table", "federation_trust_direction_held"},
      {"table", "identity_canonical_binding"},
      {"table", "consent_peer_set"},
      {"table", "consent_peer_set_for"},
      {"table", "signed_wire_index"},
      {"table", "known_wire_hashes"},
      {"table", "freshness_floor"},
      {"table", "storage_budget_installed"},
      {"index", "trace_events_dedup_sharded"},
      {"index", "trace_events_admitted_at"},
      {"index", "trace_events_an_csdma"},
      {"index", "trace_llm_calls_status_ts"},
      {"index", "trace_events_factor_rollup_1h_key"},
      {"index", "calibration_bundles_one_current"},
      {"index", "detection_events_erased_at"},
      {"index", "federation_keys_serve_position"},
      {"index", "federation_attestations_cohort_target"},
      {"index", "federation_attestations_composer_ref"},
      {"index", "federation_revocations_subject"},
      {"index", "federation_revocation_quorum_state_committed"},
      {"index", "attestation_subjects_seek"},
      {"index", "idx_identity_canonical_binding_federation_key_id"},
      {"index", "consent_peer_set_for_by_for_key"},
      {"index", "known_wire_hashes_age"},
      {"index", "federation_key_registration_history_by_key"},
      {"trigger", "trace_events_cohort_scope_insert_check"},
      {"trigger", "trace_events_cohort_scope_update_check"},
      {"trigger", "federation_keys_accord_holder_requires_attestation_insert"},
      {"trigger", "federation_keys_accord_holder_requires_attestation_update"},
      {"trigger", "federation_attestations_federation_tier_signed_ins"},
      {"trigger", "federation_attestations_federation_tier_signed_upd"},
  };
  for (const Object& object : objects) {
    Statement s =
        db_.prepare_uncached("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
    s.bind_all(object.type, object.name).step();
    EXPECT_EQ(s.column_int64(0), 1) << object.type << " " << object.name;
  }
  // No timestamp default that older libraries evaluate to NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE sql LIKE '%subsec%'"), "0");
}

TEST_F(MigratedSchema, AccordHolderKeysMustCarryEvidence) {
  EXPECT_EQ(refusal(key_insert("k-holder", "accord_holder")), kAccordHolderMessage);
  EXPECT_EQ(refusal(key_insert("k-holder", "accord_holder", "'{\"quote\":\"q\"}'")), std::nullopt);
  EXPECT_EQ(refusal("UPDATE federation_keys SET attestation_evidence = NULL "
                    "WHERE key_id = 'k-holder'"),
            kAccordHolderMessage);

  ASSERT_EQ(refusal(key_insert("k-node", "node")), std::nullopt);
  EXPECT_EQ(refusal("UPDATE federation_keys SET identity_type = 'accord_holder' "
                    "WHERE key_id = 'k-node'"),
            kAccordHolderMessage);
  // Updates that touch neither column are not re-checked.
  EXPECT_EQ(refusal("UPDATE federation_keys SET consent_role = 'peer' WHERE key_id = 'k-node'"),
            std::nullopt);
}

TEST_F(MigratedSchema, ScrubSignersAreKnownKeysCheckedAtCommit) {
  // Signed by a key that arrives later in the same transaction: accepted at commit.
  EXPECT_EQ(refusal("BEGIN;" + key_insert("k-child", "agent", "NULL", "k-parent") +
                    key_insert("k-parent", "node") + "COMMIT;"),
            std::nullopt);
  EXPECT_EQ(refusal("BEGIN;" + key_insert("k-orphan", "agent", "NULL", "k-missing") + "COMMIT;"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM federation_keys"), "2");
  EXPECT_EQ(refusal("INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm) "
                    "SELECT 'k-x', 'AAAA', 'ed25519'"),
            "NOT NULL constraint failed: federation_keys.identity_type");
}

TEST_F(MigratedSchema, FederationTierAttestationsMustBeSigned) {
  ASSERT_EQ(refusal(key_insert("k-root", "node")), std::nullopt);
  EXPECT_EQ(refusal(attestation_insert("a-unsigned", "federation", "")),
            kUnsignedFederationTierMessage);
  EXPECT_EQ(refusal(attestation_insert("a-local", "local", "")), std::nullopt);
  EXPECT_EQ(refusal("UPDATE federation_attestations SET tier = 'federation' "
                    "WHERE attestation_id = 'a-local'"),
            kUnsignedFederationTierMessage);
  EXPECT_EQ(refusal("UPDATE federation_attestations SET tier = 'federation', "
                    "scrub_signature_classical = 'sig' WHERE attestation_id = 'a-local'"),
            std::nullopt);
}

TEST_F(MigratedSchema, AttestationColumnChecks) {
  ASSERT_EQ(refusal(key_insert("k-root", "node")), std::nullopt);
  struct Case {
    const char* what;
    std::string sql;
    bool accepted;
  };
  const Case cases[] = {
      {"object subjects", attestation_insert("a1", "federation", "s", "{}", "{}"), false},
      {"array subjects", attestation_insert("a2", "federation", "s", "{}", "[\"x\"]"), true},
      {"scope planet",
       attestation_insert("a3", "federation", "s") +
           "UPDATE federation_attestations SET cohort_scope = 'planet' "
           "WHERE attestation_id = 'a3';",
       false},
      {"rule 5", "UPDATE federation_attestations SET withdraws_admission_rule = 5;", true},
      {"rule 6", "UPDATE federation_attestations SET withdraws_admission_rule = 6;", false},
      {"tier other", "UPDATE federation_attestations SET tier = 'global';", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!refusal("SAVEPOINT s;" + c.sql + "RELEASE s;").has_value(), c.accepted) << c.what;
  }
  // The attester must be a known key, the subject need not be.
  EXPECT_EQ(refusal("UPDATE federation_attestations SET attesting_key_id = 'nobody'"),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(refusal("UPDATE federation_attestations SET attested_key_id = 'family-without-key'"),
            std::nullopt);
}

TEST_F(MigratedSchema, AttestationGeneratedColumnsReadTheEnvelope) {
  ASSERT_EQ(refusal(key_insert("k-root", "node")), std::nullopt);
  ASSERT_EQ(refusal(attestation_insert(
                "a1", "federation", "s",
                R"({"dimension":"trust:code","family_key_id":"fam","cohort_key_id":"coh"})")),
            std::nullopt);
  ASSERT_EQ(refusal(attestation_insert("a2", "federation", "s", "{}")), std::nullopt);
  EXPECT_EQ(scalar("SELECT dimension FROM federation_attestations WHERE attestation_id = 'a1'"),
            "trust:code");
  EXPECT_EQ(scalar("SELECT cohort_target FROM federation_attestations WHERE attestation_id = 'a1'"),
            "coh");
  EXPECT_EQ(scalar("SELECT dimension IS NULL AND cohort_target IS NULL FROM "
                   "federation_attestations WHERE attestation_id = 'a2'"),
            "1");
}

TEST_F(MigratedSchema, DeletingRowsCarriesTheirProjectionsAlong) {
  ASSERT_EQ(refusal(key_insert("k-root", "node") + key_insert("k-bound", "user", "NULL", "k-root") +
                    attestation_insert("a1", "federation", "s")),
            std::nullopt);
  ASSERT_EQ(refusal("INSERT INTO attestation_subjects VALUES "
                    "('k-subject', NULL, '2025-01-01', 'a1', 'federation', 'federation'),"
                    "('k-other', NULL, '2025-01-01', 'a1', 'federation', 'federation');"
                    "INSERT INTO identity_canonical_binding (canonical_hash, federation_key_id, "
                    "bound_at, binding_attestation_id) VALUES ('h1', 'k-bound', '2025', 'a1');"),
            std::nullopt);
  EXPECT_EQ(scalar("SELECT inserted_at GLOB '[0-9][0-9][0-9][0-9]-*' FROM "
                   "identity_canonical_binding"),
            "1");

  ASSERT_EQ(refusal("DELETE FROM federation_attestations WHERE attestation_id = 'a1'"),
            std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attestation_subjects"), "0");
  EXPECT_EQ(scalar("SELECT binding_attestation_id IS NULL FROM identity_canonical_binding"), "1");

  ASSERT_EQ(refusal("DELETE FROM federation_keys WHERE key_id = 'k-bound'"), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM identity_canonical_binding"), "0");
}

TEST_F(MigratedSchema, RevocationSubjectDigestIsLowerCaseHexOf64) {
  ASSERT_EQ(refusal(key_insert("k-root", "node")), std::nullopt);
  const std::string hex64(64, 'a');
  struct Case {
    std::string digest;
    bool accepted;
  };
  const Case cases[] = {
      {"'" + hex64 + "'", true},
      {"'0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef'", true},
      {"NULL", true},
      {"'" + std::string(63, 'a') + "'", false},
      {"'" + std::string(65, 'a') + "'", false},
      {"'" + std::string(63, 'a') + "A'", false},
      {"'" + std::string(63, 'a') + "g'", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::optional<std::string> refused =
        refusal(revocation_insert("r" + std::to_string(n++), c.digest));
    EXPECT_EQ(!refused.has_value(), c.accepted) << c.digest;
    if (refused) {
      EXPECT_EQ(refused->rfind("CHECK constraint failed", 0), 0u) << *refused;
    }
  }
  EXPECT_EQ(scalar("SELECT observed_region FROM federation_revocations LIMIT 1"), "us");
}

TEST_F(MigratedSchema, TraceEventScopesAndDedupKey) {
  EXPECT_EQ(refusal(trace_insert("th-1", "2025-01-01T00:00:00+00:00", "planet")),
            kTraceScopeMessage);
  ASSERT_EQ(refusal(trace_insert("th-1", "2025-01-01T00:00:00+00:00")), std::nullopt);
  EXPECT_EQ(refusal("UPDATE trace_events SET cohort_scope = 'planet'"), kTraceScopeMessage);
  EXPECT_EQ(refusal("UPDATE trace_events SET cohort_scope = 'species'"), std::nullopt);

  // Same seven key columns: one row; a different ts: a second row.
  EXPECT_EQ(refusal(trace_insert("th-1", "2025-01-01T00:00:00+00:00", "species")),
            "UNIQUE constraint failed: trace_events.shard_key, trace_events.agent_id_hash, "
            "trace_events.trace_id, trace_events.thought_id, trace_events.event_type, "
            "trace_events.attempt_index, trace_events.ts");
  EXPECT_EQ(refusal(trace_insert("th-1", "2025-01-01T00:00:00.001+00:00")), std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM trace_events"), "2");
  EXPECT_EQ(scalar("SELECT verification_source || attempt_index || signature_verified || "
                   "pii_scrubbed FROM trace_events LIMIT 1"),
            "persist000");
  EXPECT_NE(refusal("UPDATE trace_events SET verification_source = 'relay'"), std::nullopt);
}

TEST_F(MigratedSchema, DerivedLensRowsKeepTheirShapes) {
  const std::string bundle =
      "INSERT INTO fenralens_derived_calibration_bundles VALUES (?, 'p1', '2025', 'sha', 10, 5, "
      "0.5, '{}', '{}', 1, x'01', zeroblob(64), zeroblob(3309), 'k', '2025');";
  auto bundle_version = [&](int version) {
    std::string sql = bundle;
    sql.replace(sql.find('?'), 1, std::to_string(version));
    return sql;
  };
  ASSERT_EQ(refusal(bundle_version(1)), std::nullopt);
  EXPECT_EQ(refusal(bundle_version(2)),
            "UNIQUE constraint failed: fenralens_derived_calibration_bundles.is_current");
  EXPECT_EQ(refusal("UPDATE fenralens_derived_calibration_bundles SET is_current = 0;" +
                    bundle_version(2)),
            std::nullopt);

  const std::string detection =
      "INSERT INTO fenralens_derived_detection_events VALUES ('d1', 't', zeroblob(32), 'det', "
      "'info', 'cell', 'numeric', '{}', '1.0', 1, x'01', zeroblob(";
  EXPECT_EQ(refusal(detection + "63), zeroblob(3309), 'k', '2025', NULL)"),
            "CHECK constraint failed: detection_events_ed25519_sig_correct_length");
  ASSERT_EQ(refusal(detection + "64), zeroblob(3309), 'k', '2025', NULL)"), std::nullopt);
  // The erasure tombstone nulls the erasable columns.
  EXPECT_EQ(refusal("UPDATE fenralens_derived_detection_events SET trace_id = NULL, "
                    "body_sha256 = NULL, canonical_bytes = NULL, erased_at = '2026'"),
            std::nullopt);
}

TEST_F(MigratedSchema, FactorRollupHasOneMetaRowAndNullsGroupAsEmpty) {
  EXPECT_EQ(scalar("SELECT id || ':' || IFNULL(last_refreshed_ts, 'never') FROM "
                   "trace_events_factor_rollup_meta"),
            "1:never");
  EXPECT_NE(refusal("INSERT INTO trace_events_factor_rollup_meta VALUES (2, NULL)"), std::nullopt);
  ASSERT_EQ(refusal("INSERT INTO trace_events_factor_rollup_1h (bucket_start, agent_id_hash) "
                    "VALUES ('2025-01-01T00:00:00Z', NULL)"),
            std::nullopt);
  EXPECT_NE(refusal("INSERT INTO trace_events_factor_rollup_1h (bucket_start, agent_id_hash) "
                    "VALUES ('2025-01-01T00:00:00Z', '')"),
            std::nullopt);
}

// The graph memory, telemetry and fountain content tables: every named index on its table and
// key, the summary lookup served by the expression index, and the checks of their rows.
TEST_F(MigratedSchema, GraphTelemetryAndFountainTablesAndIndexes) {
  struct Index {
    const char* name;
    const char* table;
    const char* key;  // the indexed columns, an expression as "<expr>"
  };
  const Index indexes[] = {
      {"tsdb_summary_level_metric_period", "ruvevavuza_nodes",
       "node_type,consolidation_level,<expr>,<expr>"},
      {"ruvevavuza_nodes_updated_at", "ruvevavuza_nodes", "updated_at"},
      {"ruvevavuza_nodes_type_scope", "ruvevavuza_nodes", "node_type,scope"},
      {"ruvevavuza_edges_relationship", "ruvevavuza_edges", "relationship"},
      {"ruvevavuza_edges_target", "ruvevavuza_edges", "target_node_id,scope"},
      {"ruvevavuza_edges_source", "ruvevavuza_edges", "source_node_id,scope"},
      {"telemetry_expires", "ruvevavuza_telemetry_metrics", "expires_at"},
      {"telemetry_window", "ruvevavuza_telemetry_metrics", "tenant_id,metric_name,observed_at"},
      {"consolidation_locks_locked_at", "ruvevavuza_consolidation_locks", "locked_at"},
      {"content_symbols_evict", "content_symbols", "content_id,retention_priority"},
      {"content_aggregation_level_recency", "content_aggregation",
       "aggregation_level,aggregated_at_unix_ms"},
  };
  for (const Index& index : indexes) {
    SCOPED_TRACE(index.name);
    EXPECT_EQ(scalar(std::string("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
                                 "name = '") +
                     index.name + "'"),
              index.table);
    EXPECT_EQ(scalar(std::string("SELECT group_concat(IFNULL(name, '<expr>'), ',') FROM "
                                 "(SELECT name FROM pragma_index_info('") +
                     index.name + "') ORDER BY seqno)"),
              index.key);
  }
  // The expiry index carries one name only.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'telemetry_expiry'"), "0");

  // "Latest summary at level X for metric Y", spelled with the index's expressions, seeks it.
  Statement plan = db_.prepare_uncached(
      "EXPLAIN QUERY PLAN SELECT node_id FROM ruvevavuza_nodes WHERE node_type = 'tsdb_summary' "
      "AND consolidation_level = 'daily' AND json_extract(attributes, '$.metric_name') = 'cpu' "
      "ORDER BY json_extract(attributes, '$.period_start') DESC LIMIT 1");
  std::string details;
  while (plan.step()) details += plan.column_text(3) + "\n";
  EXPECT_NE(details.find("USING INDEX tsdb_summary_level_metric_period"), std::string::npos)
      << details;

  const auto node = [](const std::string& id, const std::string& scope, int version = 1) {
    return "INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, version, "
           "updated_by) VALUES ('" +
           id + "', '" + scope + "', 'concept', '{}', " + std::to_string(version) + ", 'agent')";
  };
  const auto edge = [](const std::string& id, const std::string& scope) {
    return "INSERT INTO ruvevavuza_edges (edge_id, source_node_id, target_node_id, scope, "
           "relationship) VALUES ('" +
           id + "', 'n1', 'n2', '" + scope + "', 'knows')";
  };
  const auto lock = [](const std::string& start, const std::string& end) {
    return "INSERT INTO ruvevavuza_consolidation_locks (period_start, period_end, tenant_id, "
           "locked_by) VALUES ('" +
           start + "', '" + end + "', 't1', 'worker')";
  };
  const auto check = [](const char* constraint) {
    return std::optional<std::string>(std::string("CHECK constraint failed: ") + constraint);
  };
  struct Row {
    const char* name;
    std::string sql;
    std::optional<std::string> refused;
  };
  const Row rows[] = {
      {"lower-case node scope", node("n1", "local"),
       check("scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')")},
      {"node in LOCAL", node("n1", "LOCAL"), std::nullopt},
      {"same id in IDENTITY", node("n1", "IDENTITY"), std::nullopt},
      {"same id and scope again", node("n1", "LOCAL"),
       "UNIQUE constraint failed: ruvevavuza_nodes.node_id, ruvevavuza_nodes.scope"},
      {"version 0", node("n2", "LOCAL", 0), check("version >= 1")},
      {"lower-case edge scope", edge("e1", "local"),
       check("scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')")},
      {"edge without its nodes", edge("e1", "COMMUNITY"), std::nullopt},
      {"lock ending at its start", lock("2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"),
       check("period_end > period_start")},
      {"lock", lock("2026-01-01T00:00:00Z", "2026-01-01T06:00:00Z"), std::nullopt},
      {"second lock of the period and tenant",
       lock("2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"),
       "UNIQUE constraint failed: ruvevavuza_consolidation_locks.period_start, "
       "ruvevavuza_consolidation_locks.tenant_id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.sql), row.refused);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ruvevavuza_nodes WHERE node_id = 'n1'"), "2");
  EXPECT_EQ(scalar("SELECT version || ' ' || consolidation_level || ' ' || signature_verified "
                   "FROM ruvevavuza_nodes LIMIT 1"),
            "1 basic 0");
}

TEST_F(MigratedSchema, ConsensusLedgerEscrowAndArchiveRowsKeepTheirRules) {
  // A contribution of `kind` with the given extra columns (SQL literals).
  const auto contribution = [](const std::string& id, const std::string& kind,
                               const std::string& columns = "", const std::string& values = "") {
    return "INSERT INTO doveverer_contributions (contribution_id, contribution_type, domain, "
           "language, subject_kind, author_id, payload, submitted_at, signature, signing_key_id, "
           "persist_row_hash" +
           columns + ") VALUES ('" + id + "', 'proposal', 'd', 'en', '" + kind +
           "', 'a', '{}', '2026-01-01T00:00:00Z', 'sig', 'k', 'h'" + values + ")";
  };
  const std::string sha(64, 'a');
  const auto delivery = [](const std::string& peer, const std::string& pqc) {
    return "INSERT INTO doveverer_federation_delivery_attestations (announcement_id, "
           "announcement_canonical_hash, peer_key_id, peer_pubkey_ed25519_base64, received_at, "
           "transport_id, signature_classical, signature_pqc, persist_row_hash) VALUES ('ann', "
           "zeroblob(32), '" +
           peer + "', 'AAAA', '2026-01-01T00:00:00Z', 'reticulum', zeroblob(64), " + pqc +
           ", 'h')";
  };
  const auto head = [](const std::string& id, const std::string& seq, const std::string& hash) {
    return "INSERT INTO fenralens_ledger_heads (ledger_id, owner_key_id, unit, standard_version, "
           "seq, head_hash, created_at, updated_at) VALUES ('" +
           id + "', 'o-" + id + "', 'u', '1', " + seq + ", " + hash + ", 't', 't')";
  };
  const auto archive = [](const std::string& to, const std::string& anchor) {
    return "INSERT INTO fenralens_audit_archives (archive_id, tenant_id, from_ts, to_ts, "
           "rows_archived, chain_anchor, archive_bytes) VALUES ('ar', 't', "
           "'2026-01-01T00:00:00Z', '" +
           to + "', 3, " + anchor + ", X'5B5D')";
  };
  const std::string kAnnouncement =
      "doveverer_contributions: announcement_priority/authority_class constitutional asymmetry "
      "violation (RUZ \u00a74.5)";
  const std::string kTakedown =
      "doveverer_contributions: takedown_notice subject_kind requires media_content_sha256 + "
      "takedown_legal_basis; other subject_kinds must leave takedown_legal_basis NULL";
  const std::string kKeyGrant =
      "doveverer_contributions: key_grant subject_kind requires key_grant_recipient_key_id + "
      "exactly one addressing mode (content-addressed: media_content_sha256; or "
      "scope-epoch-addressed: key_grant_scope_kind + key_grant_scope_id + key_grant_epoch, all "
      "three); other subject_kinds must leave key_grant_recipient_key_id, key_grant_scope_kind, "
      "key_grant_scope_id, key_grant_epoch NULL";
  const auto check = [](const char* constraint) {
    return std::optional<std::string>(std::string("CHECK constraint failed: ") + constraint);
  };
  struct Row {
    const char* name;
    std::string sql;
    std::optional<std::string> refused;
  };
  const Row rows[] = {
      {"key grant with two addressing modes",
       contribution("g1", "key_grant",
                    ", key_grant_recipient_key_id, media_content_sha256, key_grant_scope_id",
                    ", 'r', '" + sha + "', 's'"),
       kKeyGrant},
      {"key grant without its scope kind",
       contribution("g2", "key_grant",
                    ", key_grant_recipient_key_id, key_grant_scope_id, key_grant_epoch",
                    ", 'r', 's', 3"),
       kKeyGrant},
      {"scope-epoch key grant",
       contribution("g3", "key_grant",
                    ", key_grant_recipient_key_id, key_grant_scope_kind, key_grant_scope_id, "
                    "key_grant_epoch",
                    ", 'r', 'stream_epoch', 's', 3"),
       std::nullopt},
      {"takedown without a legal basis",
       contribution("t1", "takedown_notice", ", media_content_sha256", ", '" + sha + "'"),
       kTakedown},
      {"proposal naming media", contribution("p1", "proposal", ", media_content_sha256",
                                             ", '" + sha + "'"),
       std::nullopt},
      {"upper-case media digest",
       contribution("p2", "proposal", ", media_content_sha256",
                    ", '" + std::string(64, 'A') + "'"),
       check("media_content_sha256 IS NULL OR\n        (length(media_content_sha256) = 64 AND "
             "media_content_sha256 NOT GLOB '*[^0-9a-f]*')")},
      {"consent record without a stance",
       contribution("c1", "consent_record", ", consent_record_subject_key_id", ", 's'"),
       "consent_record subject_kind requires consent_record_subject_key_id + "
       "consent_record_stance"},
      {"proposal with a bilateral pair id",
       contribution("c2", "proposal", ", consent_record_bilateral_pair_id", ", 'pair'"),
       std::nullopt},
      {"accord carrier from a root authority",
       contribution("a1", "federation_announcement",
                    ", announcement_priority, announcement_authority_class",
                    ", 'accord_carrier', 'root_wa'"),
       kAnnouncement},
      {"announcement", contribution("ann", "federation_announcement",
                                    ", announcement_priority, announcement_authority_class",
                                    ", 'accord_carrier', 'humanity_accord'"),
       std::nullopt},
      {"the announcement turned into a root authority's",
       "UPDATE doveverer_contributions SET announcement_authority_class = 'root_wa' WHERE "
       "contribution_id = 'ann'",
       kAnnouncement},
      {"delivery with a 3308-byte post-quantum signature", delivery("p1", "zeroblob(3308)"),
       check("signature_pqc IS NULL OR length(signature_pqc) = 3309")},
      {"delivery without one", delivery("p1", "NULL"), std::nullopt},
      {"announcement with a delivery deleted",
       "DELETE FROM doveverer_contributions WHERE contribution_id = 'ann'",
       "FOREIGN KEY constraint failed"},
      {"expertise above 1",
       "INSERT INTO doveverer_expertise_ledger (contributor_id, domain, language, expertise) "
       "VALUES ('c', 'd', 'en', 1.5)",
       check("expertise >= 0 AND expertise <= 1")},
      {"ledger head with a seq and no hash", head("l1", "3", "NULL"),
       check("ledger_heads_head_pairs")},
      {"ledger head with a hash and no seq", head("l1", "NULL", "'h'"),
       check("ledger_heads_head_pairs")},
      {"registered ledger without a head", head("l1", "NULL", "NULL"), std::nullopt},
      {"entry range ending before it starts",
       "INSERT INTO fenralens_ledger_entry_ranges (ledger_id, from_seq, to_seq, blob_ref, "
       "head_hash_at_to, created_at) VALUES ('l1', 5, 4, 'b', 'h', 't')",
       check("ledger_entry_ranges_ordered")},
      {"fork evidence for a ledger never registered",
       "INSERT INTO fenralens_ledger_fork_evidence (evidence_id, ledger_id, seq, fork_kind, "
       "evidence_json, detected_at) VALUES ('e', 'elsewhere', 0, 'double_head', '{}', 't')",
       std::nullopt},
      {"escrow of an unknown type",
       "INSERT INTO fenralens_key_escrows (escrow_id, key_id, org_id, escrow_type, custodian, "
       "status, created_at) VALUES ('x', 'k', 'o', 'bank', 'c', 'active', 't')",
       check("key_escrows_type")},
      {"archive of an empty range", archive("2026-01-01T00:00:00Z", "zeroblob(32)"),
       check("from_ts < to_ts")},
      {"archive anchored on 31 bytes", archive("2026-01-02T00:00:00Z", "zeroblob(31)"),
       check("length(chain_anchor) = 32")},
      {"archive", archive("2026-01-02T00:00:00Z", "zeroblob(32)"), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.sql), row.refused);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM doveverer_contributions"), "4");
  // The archive's own default writes RFC 3339 UTC with milliseconds.
  EXPECT_EQ(scalar("SELECT created_at GLOB '????-??-??T??:??:??.???Z' FROM "
                   "fenralens_audit_archives"),
            "1");
}

TEST_F(MigratedSchema, SecretIndexesAndTelemetryLabelsTakeTheirSettledShapes) {
  struct Index {
    const char* name;
    const char* key;
    const char* partial;
  };
  const Index indexes[] = {
      {"access_log_secret_uuid", "secret_uuid", "1"},
      {"access_log_trace_id", "trace_id", "1"},
      {"secrets_source_message", "source_message_id", "1"},
  };
  for (const Index& index : indexes) {
    SCOPED_TRACE(index.name);
    EXPECT_EQ(scalar(std::string("SELECT group_concat(name, ',') FROM pragma_index_info('") +
                     index.name + "')"),
              index.key);
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                 "name = '") +
                     index.name + "' AND sql LIKE '%WHERE%IS NOT NULL%'"),
              index.partial);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('access_log_secret', "
                   "'access_log_trace')"),
            "0");
  ASSERT_EQ(refusal("INSERT INTO ruvevavuza_telemetry_metrics (metric_id, metric_name, "
                    "tenant_id, value, observed_at, expires_at) VALUES ('m', 'cpu', 't', 1, "
                    "'2026-01-01T00:00:00Z', '2026-01-02T00:00:00Z')"),
            std::nullopt);
  EXPECT_EQ(scalar("SELECT labels FROM ruvevavuza_telemetry_metrics"), "{}");
}

}  // namespace
}  // namespace fenra::store::sqlite
