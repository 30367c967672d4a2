// The constraints that protect the edge queue, the quorum, group, identity and content planes of a
// freshly migrated SQLite store, exercised through plain SQL.
//
// Every case starts from one row the schema accepts and changes one thing, inside a savepoint
// that is rolled back afterwards, so the cases of a table are independent of one another.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::store::sqlite {
namespace {

// These are the leading fragments of SQLite's own messages. SQLite appends the constraint, table
// or column concerned, so the tests search for the fragment instead of comparing the whole text.
constexpr const char* kCheck = "CHECK constraint failed";
constexpr const char* kUnique = "UNIQUE constraint failed";
constexpr const char* kForeignKey = "FOREIGN KEY constraint failed";
constexpr const char* kNotNull = "NOT NULL constraint failed";

// Column name and SQL literal, in insert order.
using Columns = std::vector<std::pair<std::string, std::string>>;
// A value that drops the column from the insert, so its default (or NULL) applies.
constexpr const char* kOmit = "<omit>";

// Overlays the changes on an accepted row and renders one INSERT. The columns are taken by value,
// so the caller's row stays as it was for the next case. With columns a=1, b=2 and changes
// b=<omit>, c=3 the result is INSERT INTO t (a, c) VALUES (1, 3). Values are pasted in as SQL, so
// text must bring its own quotes, while NULL, numbers and zeroblob(32) are written bare.
std::string insert_sql(const std::string& table, Columns columns, const Columns& changes) {
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const auto& column) { return column.first == name; });
    if (it == columns.end()) {
      // A change may name a column the accepted row leaves to its default; it is then added at the
      // end, which is harmless because names and values are listed in the same order.
      columns.emplace_back(name, value);
    } else {
      it->second = value;
    }
  }
  std::string names;
  std::string values;
  for (const auto& [name, value] : columns) {
    // Leaving a column out differs from passing NULL: an omitted column takes its default, whereas
    // a literal NULL overrides the default and can trip NOT NULL.
    if (value == kOmit) continue;
    names += (names.empty() ? "" : ", ") + name;
    values += (values.empty() ? "" : ", ") + value;
  }
  return "INSERT INTO " + table + " (" + names + ") VALUES (" + values + ")";
}

// One change to a table's accepted row and what the schema must answer: nullptr for accepted,
// otherwise a fragment of the refusal.
struct Case {
  // Shown in failure messages. It is a bare pointer, so it must point at text that outlives the
  // case, such as a string literal.
  const char* what;
  // An empty list tests the accepted row itself, which shows that the refusals of the other cases
  // come from their changes and not from the base row.
  Columns changes;
  const char* refusal;
};

// GoogleTest builds a new fixture object for each test, so every test gets its own freshly
// migrated in-memory database holding three directory keys. Within a test, probe and expect_cases
// leave nothing behind, while run stores rows that later steps build on. Statements that store a
// parent row therefore have to come before the cases that refer to it.
class MigratedPlanes : public ::testing::Test {
 protected:
  MigratedPlanes() : db_(Connection::open(":memory:", kWriterOpenFlags)) {
    db_.execute_batch("PRAGMA foreign_keys = ON;");
    base::log::Capture quiet;  // the runner logs every migration it applies
    run_sqlite_migrations(db_);
    // These are the directory rows that key references in the tests can point at. 'k-nobody' is
    // left out on purpose and serves as the unknown key throughout.
    for (const char* key : {"k-alice", "k-bob", "k-carol"}) db_.execute_batch(key_insert(key));
  }

  // The row names itself in scrub_key_id, so inserting it relies on no other key row. The id is
  // pasted between single quotes twice and must not contain one itself.
  static std::string key_insert(const std::string& key_id) {
    return "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, "
           "identity_type, identity_ref, valid_from, registration_envelope, "
           "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
           "persist_row_hash, admitted_at) VALUES ('" +
           key_id + "', 'AAAA', 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00+00:00', '{}', " +
           "zeroblob(32), 'sig', '" + key_id +
           "', '2025-01-01T00:00:00+00:00', 'rowhash', '2025-01-01T00:00:00.000000Z');";
  }

  // Runs `sql` inside a savepoint that is then rolled back; returns the database's refusal, or
  // none when it was accepted.
  std::optional<std::string> probe(const std::string& sql) {
    // A savepoint opened outside a transaction starts one, so whatever the statement writes stays
    // undoable. The rollback comes before any commit, which means a constraint that is checked at
    // commit time, such as a deferred foreign key, would not show up as a refusal here.
    db_.execute_batch("SAVEPOINT probe");
    std::optional<std::string> refused;
    try {
      db_.execute_batch(sql);
    } catch (const SqliteError& e) {
      refused = e.what();
    }
    // ROLLBACK TO undoes the writes but keeps the savepoint on the stack; RELEASE then removes it
    // and ends the transaction. Without the release the next probe would nest inside this one, and
    // rows stored later through run would sit in a transaction that is still open.
    db_.execute_batch("ROLLBACK TO probe; RELEASE probe");
    return refused;
  }

  // Runs `sql` for good; returns the refusal, or none.
  std::optional<std::string> run(const std::string& sql) {
    // There is no savepoint here, so an accepted row stays for the rest of the test. Use this for
    // parent rows and for rows that a later insert has to collide with.
    try {
      db_.execute_batch(sql);
      return std::nullopt;
    } catch (const SqliteError& e) {
      return std::string(e.what());
    }
  }

  // Tries the cases one by one against the same accepted row. A null refusal demands acceptance;
  // otherwise the database's message must contain the given fragment, so a row refused by the
  // wrong kind of constraint fails too. Because probe undoes every insert, two cases may reuse the
  // same key values, but they still collide with rows the test stored earlier through run.
  void expect_cases(const std::string& table, const Columns& accepted,
                    const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::optional<std::string> refused = probe(insert_sql(table, accepted, c.changes));
      if (c.refusal == nullptr) {
        // Comparing with nullopt instead of testing has_value makes a failure print the refusal
        // text.
        EXPECT_EQ(refused, std::nullopt) << table << ": " << c.what;
      } else {
        // This must be fatal, because the next line dereferences the refusal. It leaves this
        // helper and skips the table's remaining cases, but the calling test goes on with its next
        // statement.
        ASSERT_TRUE(refused.has_value()) << table << ": " << c.what << " was accepted";
        EXPECT_NE(refused->find(c.refusal), std::string::npos)
            << table << ": " << c.what << " refused with " << *refused;
      }
    }
  }

  // Reads the first column of the first row as text. Integers become decimal digits and NULL
  // becomes the word NULL, so a count can be compared with "0" and a concatenation that met a NULL
  // column shows up as "NULL" instead of as an empty result.
  std::string text(const std::string& sql) {
    Statement s = db_.prepare_uncached(sql);
    EXPECT_TRUE(s.step()) << sql;
    if (s.column_type(0) == ColumnType::kInteger) return std::to_string(s.column_int64(0));
    return s.column_optional_text(0).value_or("NULL");
  }

  // The in-memory database lives exactly as long as this connection, so nothing has to be cleaned
  // up between tests.
  Connection db_;
};

// Compares the migrated schema with names written out by hand, then the migration history with the
// embedded list. A migration that drops or renames a listed table or index fails here; a table
// added later needs its own entry to be covered.
TEST_F(MigratedPlanes, CarriesEveryTableAndNamedIndex) {
  const char* const tables[] = {
      // queue, peers, routes, operations and the accord quorum
      "edge_outbound_queue", "blackhole_rules", "federation_peer_metadata", "announced_peers",
      "transport_destinations", "shared_instance_leases", "goals", "accord_proposal",
      "accord_participation", "accord_decision", "accord_active_halt", "accord_issued_nonce",
      "wholeness_witness_corpus", "hard_case_events", "retention_policies",
      // identities, groups and memberships
      "federation_identity_occurrences", "federation_identity_occurrence_history",
      "federation_identity_occurrence_revocations", "federation_families", "federation_communities",
      "federation_group_versions", "federation_family_membership_revocations",
      "federation_family_membership_widenings", "federation_community_membership_revocations",
      "federation_community_membership_widenings", "federation_community_membership_listings",
      "federation_lineage_head_cosigns", "federation_location_proofs", "federation_organizations",
      "federation_org_memberships", "federation_partner_records",
      // blobs, streams and data-encryption keys
      "federation_blobs", "federation_blob_key_grants", "federation_scope_blobs",
      "federation_manifest_children", "blob_renditions", "federation_content_master",
      "federation_content_kem_identity", "federation_community_dek",
      "federation_community_dek_epoch", "federation_community_dek_member_grants",
      "federation_community_blob_epoch", "federation_key_grant_pending", "federation_streams",
      "federation_stream_chunks", "federation_stream_deks", "federation_stream_dek_grants",
      "federation_stream_delivery_receipts", "federation_stream_epoch_counts",
      "federation_stream_sth"};
  // These names come from CREATE INDEX statements. The indexes SQLite makes by itself for PRIMARY
  // KEY and UNIQUE carry generated sqlite_autoindex names and are not listed.
  const char* const indexes[] = {"edge_outbound_queue_claimed_until_sweep",
                                 "edge_outbound_queue_status_enqueued",
                                 "edge_outbound_queue_destination",
                                 "edge_outbound_queue_body_sha256_awaiting",
                                 "edge_outbound_queue_awaiting_ack_sweep",
                                 "edge_outbound_queue_pending_dispatch",
                                 "idx_blackhole_until",
                                 "federation_peer_metadata_cohort_scope",
                                 "idx_fpm_alias",
                                 "idx_fpm_trust",
                                 "transport_destinations_admitted",
                                 "transport_destinations_by_occurrence",
                                 "shared_instance_leases_heartbeat_idx",
                                 "goals_scope_cohort",
                                 "goals_retired_at_live",
                                 "goals_meta_dimension",
                                 "goals_declared_by_key_id",
                                 "accord_proposal_by_payload",
                                 "accord_proposal_by_family",
                                 "accord_proposal_by_anchor",
                                 "accord_participation_by_proposal",
                                 "wholeness_witness_corpus_peer_recency",
                                 "hard_case_events_by_target",
                                 "hard_case_events_by_kind_time",
                                 "federation_identity_occurrences_admitted",
                                 "federation_identity_occurrences_by_occurrence_all",
                                 "federation_identity_occurrences_by_occurrence_live",
                                 "federation_identity_occurrences_by_identity",
                                 "federation_identity_occurrence_history_by_occurrence",
                                 "federation_identity_occurrence_revocations_admitted",
                                 "federation_identity_occurrence_revocations_by_occurrence",
                                 "federation_identity_occurrence_revocations_effective",
                                 "federation_families_admitted",
                                 "federation_families_entrenched",
                                 "federation_communities_admitted",
                                 "federation_group_versions_by_group",
                                 "federation_family_membership_revocations_admitted",
                                 "federation_family_membership_revocations_by_member",
                                 "federation_family_membership_revocations_effective",
                                 "federation_family_membership_widenings_admitted",
                                 "federation_family_membership_widenings_by_member",
                                 "federation_family_membership_widenings_effective",
                                 "federation_community_membership_revocations_admitted",
                                 "federation_community_membership_revocations_by_member",
                                 "federation_community_membership_revocations_effective",
                                 "federation_community_membership_widenings_admitted",
                                 "federation_community_membership_widenings_by_member",
                                 "federation_community_membership_widenings_effective",
                                 "federation_community_membership_listings_admitted",
                                 "federation_community_membership_listings_by_member",
                                 "idx_lineage_head_cosigns_lineage",
                                 "federation_location_proofs_admitted",
                                 "federation_location_proofs_by_cell",
                                 "federation_location_proofs_by_subject_live",
                                 "federation_organizations_admitted",
                                 "federation_organizations_by_org_id",
                                 "federation_org_memberships_admitted",
                                 "federation_org_memberships_by_org",
                                 "federation_org_memberships_by_user_org",
                                 "federation_partner_records_admitted",
                                 "federation_partner_records_by_license_id",
                                 "federation_blob_access_eviction_score",
                                 "federation_blobs_first_seen_at",
                                 "federation_blobs_size_bytes",
                                 "federation_blobs_head",
                                 "federation_blob_key_grants_by_scope_recipient",
                                 "federation_blob_key_grants_by_recipient",
                                 "idx_federation_scope_blobs_accessed",
                                 "idx_federation_scope_blobs_admitted",
                                 "federation_manifest_children_by_child",
                                 "blob_renditions_by_source",
                                 "blob_renditions_by_original",
                                 "federation_community_dek_member_grants_by_member",
                                 "federation_community_blob_epoch_by_community_epoch",
                                 "federation_stream_chunks_chunk_sha",
                                 "federation_stream_chunks_stream_epoch",
                                 "federation_stream_dek_grants_recipient",
                                 "federation_stream_delivery_receipts_stream_k",
                                 "federation_stream_sth_stream_size"};
  // An aggregate without GROUP BY yields one row even when nothing matches, so the column can be
  // read without looking at the step result. The type is part of the filter, so an index cannot
  // stand in for a table of the same name.
  auto count = [&](const char* type, const char* name) {
    Statement s =
        db_.prepare_uncached("SELECT COUNT(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
    s.bind_all(type, name).step();
    return s.column_int64(0);
  };
  for (const char* table : tables) EXPECT_EQ(count("table", table), 1) << table;
  for (const char* index : indexes) EXPECT_EQ(count("index", index), 1) << index;

  // The history holds one row per shipped version, each under its listed name.
  Statement history =
      db_.prepare_uncached("SELECT version, name FROM " +
                           std::string(kDefaultMigrationHistoryTable) + " ORDER BY version");
  // Versions are narrowed to the 32-bit type of the embedded list so that both sides build the
  // same pair type and compare as whole vectors.
  std::vector<std::pair<std::int32_t, std::string>> recorded;
  while (history.step()) {
    recorded.emplace_back(static_cast<std::int32_t>(history.column_int64(0)),
                          history.column_text(1));
  }
  std::vector<std::pair<std::int32_t, std::string>> shipped;
  // The embedded list is taken in its own order while the history is sorted by version, so the
  // comparison below also requires the list to be in ascending order.
  for (const EmbeddedMigration& m : embedded_migrations()) {
    shipped.emplace_back(m.version, std::string(m.name));
  }
  EXPECT_EQ(recorded, shipped);
}

// Covers the links between a queue row's status, its instants and its acknowledgement columns. The
// first part probes single inserts against a pending row; the second stores that row for good to
// read a default and to show that a referenced key cannot be deleted.
TEST_F(MigratedPlanes, OutboundQueueBindsStatusToItsColumns) {
  // The row leaves out enqueued_at, delivered_at, the abandonment columns and the ack columns, so
  // a pending row that wants no ack is valid without them. The cases add those columns when they
  // need them.
  const Columns pending = {{"queue_id", "'q-1'"},
                           {"sender_key_id", "'k-alice'"},
                           {"destination_key_id", "'k-bob'"},
                           {"message_type", "'attestation'"},
                           {"edge_schema_version", "'1'"},
                           {"envelope_bytes", "x'00'"},
                           {"body_sha256", "zeroblob(32)"},
                           {"body_size_bytes", "100"},
                           {"status", "'pending'"},
                           {"next_attempt_after", "'2025-01-01T00:00:00Z'"},
                           {"max_attempts", "5"},
                           {"ttl_seconds", "3600"},
                           {"requires_ack", "0"}};
  // A delivery instant goes with the delivered status and with no pending row, and an abandonment
  // needs both instant and reason. The body limit is inclusive: 8 * 1024 * 1024 = 8388608 bytes
  // pass and 8388609 fail, while 0 fails at the low end. Several cases set more than one column to
  // isolate a rule: the ack on a row that wants none carries both envelope and instant, so the
  // refusal is not caused by a missing instant.
  const std::vector<Case> cases = {
      {"a pending row", {}, nullptr},
      {"a row being sent", {{"status", "'sending'"}}, nullptr},
      {"an unknown status", {{"status", "'queued'"}}, kCheck},
      {"delivered without delivered_at", {{"status", "'delivered'"}}, kCheck},
      {"delivered_at on a pending row", {{"delivered_at", "'2025-01-02T00:00:00Z'"}}, kCheck},
      {"delivered with its instant",
       {{"status", "'delivered'"}, {"delivered_at", "'2025-01-02T00:00:00Z'"}},
       nullptr},
      {"abandoned without a reason",
       {{"status", "'abandoned'"}, {"abandoned_at", "'2025-01-02T00:00:00Z'"}},
       kCheck},
      {"abandoned with an unknown reason",
       {{"status", "'abandoned'"},
        {"abandoned_at", "'2025-01-02T00:00:00Z'"},
        {"abandoned_reason", "'bored'"}},
       kCheck},
      {"abandoned with instant and reason",
       {{"status", "'abandoned'"},
        {"abandoned_at", "'2025-01-02T00:00:00Z'"},
        {"abandoned_reason", "'ttl_expired'"}},
       nullptr},
      {"abandonment stamped on a pending row",
       {{"abandoned_at", "'2025-01-02T00:00:00Z'"}, {"abandoned_reason", "'max_attempts'"}},
       kCheck},
      {"an empty body", {{"body_size_bytes", "0"}}, kCheck},
      {"a body of 8 MiB", {{"body_size_bytes", "8388608"}}, nullptr},
      {"a body over 8 MiB", {{"body_size_bytes", "8388609"}}, kCheck},
      {"a 31-byte digest", {{"body_sha256", "zeroblob(31)"}}, kCheck},
      {"no attempts allowed", {{"max_attempts", "0"}}, kCheck},
      {"no lifetime", {{"ttl_seconds", "0"}}, kCheck},
      {"an ack wanted without a timeout", {{"requires_ack", "1"}}, kCheck},
      {"an ack wanted with a zero timeout",
       {{"requires_ack", "1"}, {"ack_timeout_seconds", "0"}},
       kCheck},
      {"an ack wanted with a timeout",
       {{"requires_ack", "1"}, {"ack_timeout_seconds", "30"}},
       nullptr},
      {"an ack envelope without its instant",
       {{"requires_ack", "1"}, {"ack_timeout_seconds", "30"}, {"ack_envelope_bytes", "x'01'"}},
       kCheck},
      {"an ack on a row that wants none",
       {{"ack_envelope_bytes", "x'01'"}, {"ack_received_at", "'2025-01-02T00:00:00Z'"}},
       kCheck},
      {"an unknown sender", {{"sender_key_id", "'k-nobody'"}}, kForeignKey},
      {"an unknown destination", {{"destination_key_id", "'k-nobody'"}}, kForeignKey},
  };
  expect_cases("edge_outbound_queue", pending, cases);

  // enqueued_at defaults to RFC 3339 UTC with milliseconds, not the date-space-time form.
  ASSERT_EQ(run(insert_sql("edge_outbound_queue", pending, {})), std::nullopt);
  // GLOB matches the whole value and returns 1 or 0, which text renders as a digit. The pattern
  // accepts 2025-01-01T00:00:00.000Z. The query needs no WHERE, since the probes were rolled back
  // and the table holds the one stored row.
  EXPECT_EQ(text("SELECT enqueued_at GLOB "
                 "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]."
                 "[0-9][0-9][0-9]Z' FROM edge_outbound_queue"),
            "1");
  // A queued envelope keeps its keys from being deleted.
  EXPECT_NE(run("DELETE FROM federation_keys WHERE key_id = 'k-bob'"), std::nullopt);
}

// Moves from peer metadata and goals, which must name a directory key, to routes and announced
// peers, which need not. The deletions in the middle show the two different outcomes of removing a
// referenced key: the peer row goes along, the goal blocks the delete.
TEST_F(MigratedPlanes, PeersGoalsAndRoutes) {
  // Trust is missing from the accepted row, so its acceptance shows that the column has a default
  // within its own vocabulary or allows NULL.
  expect_cases("federation_peer_metadata", {{"key_id", "'k-alice'"}, {"persist_row_hash", "'h'"}},
               {
                   {"a peer with the default trust", {}, nullptr},
                   {"a blocked peer", {{"trust", "'blocked'"}}, nullptr},
                   {"an unknown trust word", {{"trust", "'friendly'"}}, kCheck},
                   {"a peer with no key", {{"key_id", "'k-nobody'"}}, kForeignKey},
               });

  // The goal has federation scope and so leaves out scope_cohort_id. It is probed first and stored
  // later, once the cases are done, because a stored g-1 could collide with them.
  const Columns goal = {{"goal_id", "'g-1'"},
                        {"declared_by_key_id", "'k-alice'"},
                        {"declared_at", "'2025-01-01T00:00:00Z'"},
                        {"goal_text", "'Grow'"},
                        {"goal_text_canonical", "'grow'"},
                        {"scope_kind", "'federation'"},
                        {"meta_dimension", "'flourishing'"},
                        {"meta_rationale", "'why'"},
                        {"persist_row_hash", "'h'"}};
  // The cohort id must be present for scope_kind 'cohort' and absent for 'federation'. Those two
  // cases look for the constraint's own name, because a plain CHECK fragment would also match a
  // refusal by the scope vocabulary or another check on the same table.
  expect_cases("goals", goal,
               {
                   {"a federation goal", {}, nullptr},
                   {"a cohort goal with its cohort",
                    {{"scope_kind", "'cohort'"}, {"scope_cohort_id", "'c-1'"}},
                    nullptr},
                   {"a cohort goal without its cohort",
                    {{"scope_kind", "'cohort'"}},
                    "goals_scope_cohort_discriminant"},
                   {"a federation goal naming a cohort",
                    {{"scope_cohort_id", "'c-1'"}},
                    "goals_scope_cohort_discriminant"},
                   {"an unknown scope", {{"scope_kind", "'planet'"}}, kCheck},
                   {"an unknown meta dimension", {{"meta_dimension", "'beauty'"}}, kCheck},
                   {"an unknown declarer", {{"declared_by_key_id", "'k-nobody'"}}, kForeignKey},
               });

  // Deleting a peer's key deletes its notes; a key that declared a goal cannot be deleted.
  ASSERT_EQ(run(key_insert("k-dave")), std::nullopt);
  // A separate key is used here so that deleting it leaves k-alice, who is needed as the goal's
  // declarer below.
  ASSERT_EQ(run("INSERT INTO federation_peer_metadata (key_id, trust, persist_row_hash) "
                "VALUES ('k-dave', 'trusted', 'h')"),
            std::nullopt);
  ASSERT_EQ(run("DELETE FROM federation_keys WHERE key_id = 'k-dave'"), std::nullopt);
  // The peer cases above were rolled back, so k-dave's row was the only one stored and a count of
  // 0 means the key's deletion removed it.
  EXPECT_EQ(text("SELECT COUNT(*) FROM federation_peer_metadata"), "0");
  ASSERT_EQ(run(insert_sql("goals", goal, {})), std::nullopt);
  // The goal stored just above names k-alice as its declarer, and that reference has to be the
  // reason for the refusal, hence the check of the message.
  std::optional<std::string> refused = run("DELETE FROM federation_keys WHERE key_id = 'k-alice'");
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find(kForeignKey), std::string::npos) << *refused;

  // One route per (occurrence, kind), and routes and bookmarks may name keys the directory does
  // not hold.
  const Columns route = {{"occurrence_key_id", "'k-unrooted'"},
                         {"transport_kind", "'reticulum'"},
                         {"destination", "'abcd'"},
                         {"asserted_at", "'2025-01-01T00:00:00Z'"},
                         {"admitted_at", "'2025-01-01T00:00:00Z'"}};
  // The route is stored before its cases run, so that a second route with the same occurrence and
  // kind has something to collide with. Its occurrence key has no directory row, and the insert is
  // accepted all the same.
  ASSERT_EQ(run(insert_sql("transport_destinations", route, {})), std::nullopt);
  // Both columns were left out of the insert. Concatenating with a NULL gives NULL, so this text
  // shows both defaults at once: 'rooted' for the provenance and 0 for the epoch.
  EXPECT_EQ(text("SELECT binding_provenance || '/' || epoch FROM transport_destinations"),
            "rooted/0");
  // The stored route occupies the pair (k-unrooted, reticulum). Changing the destination still
  // collides, while changing the kind to i2p does not. The case without an admission instant
  // repeats the occupied pair too, yet reports NOT NULL, because SQLite tests NOT NULL before
  // uniqueness.
  expect_cases("transport_destinations", route,
               {
                   {"a second route of the kind", {{"destination", "'ef01'"}}, kUnique},
                   {"another kind", {{"transport_kind", "'i2p'"}}, nullptr},
                   {"no admission instant", {{"admitted_at", "NULL"}}, kNotNull},
               });
  EXPECT_EQ(run("INSERT INTO announced_peers (key_id, pubkey_ed25519_base64, first_seen_at, "
                "last_seen_at) VALUES ('k-unrooted', 'AAAA', '2025-01-01T00:00:00Z', "
                "'2025-01-01T00:00:00Z')"),
            std::nullopt);
  // A first announcement is counted from the start: the insert does not mention the column and
  // finds 1, not 0.
  EXPECT_EQ(text("SELECT announce_count FROM announced_peers"), "1");
}

// Follows one proposal through votes and a decision. The proposal has to be stored before the
// other two tables are tried, since both refer to it by digest and a missing parent would hide the
// constraint a case is meant to reach.
TEST_F(MigratedPlanes, AccordQuorumRows) {
  const Columns proposal = {{"proposal_digest", "'p-1'"},
                            {"family_key_id", "'fam-1'"},
                            {"action", "'fire'"},
                            {"nonce", "'n-1'"},
                            {"window_until", "'2025-01-02T00:00:00Z'"},
                            {"prior_family_digest", "'d-0'"},
                            {"payload_sha256", "'s'"},
                            {"proposal_json", "'{\"a\":1}'"},
                            {"persist_row_hash", "'h'"},
                            {"created_at", "'2025-01-01T00:00:00Z'"}};
  // The JSON columns are checked for being well formed. The bare word sig is no JSON text, while
  // {"s":"x"} is. The signature may also be absent, as the first case shows.
  expect_cases(
      "accord_proposal", proposal,
      {
          {"a proposal", {}, nullptr},
          {"an unknown action", {{"action", "'veto'"}}, kCheck},
          {"a proposal that is not JSON", {{"proposal_json", "'{not json'"}}, kCheck},
          {"an authority signature that is not JSON", {{"authority_signature", "'sig'"}}, kCheck},
          {"an authority signature", {{"authority_signature", "'{\"s\":\"x\"}'"}}, nullptr},
      });
  ASSERT_EQ(run(insert_sql("accord_proposal", proposal, {})), std::nullopt);

  // The member id and the pinned key are separate columns, which is what lets the cases vary one
  // while keeping the other.
  const Columns participation = {{"proposal_digest", "'p-1'"},
                                 {"member_id", "'m-1'"},
                                 {"pinned_pubkey", "'pk-1'"},
                                 {"vote", "'yes'"},
                                 {"window_until", "'2025-01-02T00:00:00Z'"},
                                 {"signed_at", "'2025-01-01T00:00:00Z'"},
                                 {"server_arrival_at", "'2025-01-01T00:00:01Z'"},
                                 {"participation_json", "'{}'"},
                                 {"persist_row_hash", "'h'"}};
  // Stored first, because the uniqueness cases need an existing vote by pk-1 on p-1.
  ASSERT_EQ(run(insert_sql("accord_participation", participation, {})), std::nullopt);
  // A vote belongs to the pinned key and not to the member id: m-2 voting with pk-1 is refused,
  // while m-1 with pk-2 is accepted. The last two cases also switch to pk-2, so the stored vote
  // cannot be what refuses them.
  expect_cases("accord_participation", participation,
               {
                   {"the same pinned key under another member id",
                    {{"member_id", "'m-2'"}, {"vote", "'no'"}},
                    kUnique},
                   {"another pinned key", {{"pinned_pubkey", "'pk-2'"}}, nullptr},
                   {"an unknown vote", {{"pinned_pubkey", "'pk-2'"}, {"vote", "'maybe'"}}, kCheck},
                   {"a participation in no proposal",
                    {{"proposal_digest", "'p-none'"}, {"pinned_pubkey", "'pk-2'"}},
                    kForeignKey},
               });

  // The tallies fit the single stored yes vote, and live_set is a JSON array holding that voter's
  // pinned key.
  const Columns decision = {{"proposal_digest", "'p-1'"},
                            {"family_key_id", "'fam-1'"},
                            {"authorized", "1"},
                            {"yes", "1"},
                            {"no", "0"},
                            {"abstain", "0"},
                            {"live_set", "'[\"pk-1\"]'"},
                            {"window_until", "'2025-01-02'"},
                            {"decision_json", "'{}'"},
                            {"persist_row_hash", "'h'"},
                            {"decided_at", "'2025-01-01'"}};
  // Authorized is an integer used as a flag, so 2 is refused by the check and not read as true.
  // The live set 'pk-1' fails because a bare word is no JSON.
  expect_cases("accord_decision", decision,
               {
                   {"a decision", {}, nullptr},
                   {"authorized neither 0 nor 1", {{"authorized", "2"}}, kCheck},
                   {"a live set that is not JSON", {{"live_set", "'pk-1'"}}, kCheck},
                   {"a decision on no proposal", {{"proposal_digest", "'p-none'"}}, kForeignKey},
               });
  ASSERT_EQ(run(insert_sql("accord_decision", decision, {})), std::nullopt);
  // A second decision on the same proposal is refused even though its outcome differs, so a
  // recorded outcome cannot be contradicted by adding another row.
  EXPECT_NE(run(insert_sql("accord_decision", decision, {{"authorized", "0"}})), std::nullopt);
}

// Families and communities are rows of their own and need no matching directory key. After
// checking their consensus protocol and JSON columns, the test stores one of each and uses them as
// parents for the membership tables, the listings and the version history.
TEST_F(MigratedPlanes, GroupsAreKeylessAndTheirProtocolsShaped) {
  const Columns community = {{"community_key_id", "'com-1'"},
                             {"community_name", "'Room'"},
                             {"members", "'[]'"},
                             {"founded_at", "'2025-01-01T00:00:00Z'"},
                             {"consensus_protocol", "'majority'"},
                             {"persist_row_hash", "'h'"},
                             {"admitted_at", "'2025-01-01T00:00:00Z'"}};
  // Only the protocol string varies here, so the cases are built in loops and the tried string
  // doubles as the case's description.
  std::vector<Case> protocols;
  // These are the accepted shapes: plain words, a quorum written as two numbers, a reverse quorum
  // with a third number after another colon, and two open forms with text after the colon.
  for (const char* accepted : {"founder_only", "unanimous", "majority", "quorum:2/3",
                               "reverse_quorum:2/3:7", "weighted:stake", "custom:x"}) {
    // The description can keep this pointer after the loop, since it points at a string literal
    // and not at the temporary string built for the SQL value.
    protocols.push_back(
        {accepted, {{"consensus_protocol", std::string("'") + accepted + "'"}}, nullptr});
  }
  // Each of these falls just short of an accepted shape or is outside the vocabulary: 'quorum:2'
  // lacks the second number, 'reverse_quorum:2/3' lacks the third, and 'weighted:' and 'custom:'
  // end at the colon. A bare prefix match would let some of them through.
  for (const char* refused :
       {"quorum", "quorum:2", "reverse_quorum:2/3", "weighted:", "custom:", "plurality", ""}) {
    protocols.push_back(
        {refused, {{"consensus_protocol", std::string("'") + refused + "'"}}, kCheck});
  }
  expect_cases("federation_communities", community, protocols);

  // Members, version, cosignatures and the two digests are left out, so that their defaults can be
  // read back once the row is stored.
  const Columns family = {{"family_key_id", "'fam-1'"},
                          {"family_name", "'Kin'"},
                          {"founded_at", "'2025-01-01T00:00:00Z'"},
                          {"consensus_protocol", "'unanimous'"},
                          {"persist_row_hash", "'h'"},
                          {"admitted_at", "'2025-01-01T00:00:00Z'"}};
  // A JSON object is well-formed JSON yet is refused for members, so the check looks at the JSON
  // type and not merely at validity.
  expect_cases("federation_families", family,
               {
                   {"a founding family", {}, nullptr},
                   {"members that are not an array", {{"members", "'{}'"}}, kCheck},
                   {"an entrenchment flag of 2", {{"consensus_protocol_entrenched", "2"}}, kCheck},
               });
  // From here on fam-1 and com-1 exist as groups, which the membership tables below need as
  // parents.
  ASSERT_EQ(run(insert_sql("federation_families", family, {})), std::nullopt);
  ASSERT_EQ(run(insert_sql("federation_communities", community, {})), std::nullopt);
  // The five defaults join to '[]', then 1, then '[]', and the two digests add no characters. They
  // still have to be non-NULL, since one NULL among the five would make the whole concatenation
  // NULL and text would return the word NULL.
  EXPECT_EQ(text("SELECT members || version || cosignatures || prev_head_digest || "
                 "charter_digest FROM federation_families"),
            "[]1[]");

  // Removals and widenings name a group row (no key row exists for fam-1 or com-1) and a member
  // key; a key id is no group.
  for (const char* plane : {"revocations", "widenings"}) {
    // The nested loops cover four tables: removals and widenings, for families and for
    // communities. The two planes differ in the names of the member and instant columns, so those
    // names are chosen here, and the group decides the parent column and its id.
    const bool removal = std::string(plane) == "revocations";
    const char* member_column = removal ? "removed_identity_key_id" : "member_key_id";
    const char* instant_column = removal ? "removed_at" : "joined_at";
    for (const char* group : {"family", "community"}) {
      // For the first pass this gives federation_family_membership_revocations, with family_key_id
      // as the group column and fam-1 as the parent.
      const std::string table = std::string("federation_") + group + "_membership_" + plane;
      const std::string group_column = std::string(group) + "_key_id";
      const std::string group_id = std::string(group) == "family" ? "'fam-1'" : "'com-1'";
      Columns row = {{group_column, group_id},
                     {member_column, "'k-bob'"},
                     {instant_column, "'2025-01-01T00:00:00Z'"},
                     {"effective_at", "'2025-01-01T00:00:00Z'"},
                     {"persist_row_hash", "'h'"},
                     {"admitted_at", "'2025-01-01T00:00:00Z'"}};
      // The group id case uses k-alice, which exists as a key. Its refusal shows that the group
      // column refers to the group's own table and not to the key directory, while the accepted
      // row shows the reverse for fam-1 and com-1.
      std::vector<Case> cases = {
          {"a member of a keyless group", {}, nullptr},
          {"a group id that is a key, not a group", {{group_column, "'k-alice'"}}, kForeignKey},
          {"a member with no key", {{member_column, "'k-nobody'"}}, kForeignKey},
      };
      // The witness case applies to the removal tables alone, and it needs an object, not broken
      // JSON, to show that an array is required.
      if (removal)
        cases.push_back({"witnesses that are not an array", {{"witness_set", "'{}'"}}, kCheck});
      expect_cases(table, row, cases);
      // The same member at another effective instant is another row of the append-only plane.
      ASSERT_EQ(run(insert_sql(table, row, {})), std::nullopt) << table;
      // With the January row stored, the same member effective from February is accepted and an
      // exact repeat is refused on the next probe. The effective instant is thus part of what
      // makes a row distinct.
      EXPECT_EQ(probe(insert_sql(table, row, {{"effective_at", "'2025-02-01T00:00:00Z'"}})),
                std::nullopt)
          << table;
      EXPECT_NE(probe(insert_sql(table, row, {})), std::nullopt) << table;
    }
  }

  // A NULL listing is accepted because a SQL CHECK fails only when its expression is false, and a
  // comparison with NULL is not false. That lets a row record that a listing was taken back.
  expect_cases("federation_community_membership_listings",
               {{"community_key_id", "'com-1'"},
                {"member_key_id", "'k-bob'"},
                {"effective_at", "'2025-01-01T00:00:00Z'"},
                {"listed", "'public'"},
                {"persist_row_hash", "'h'"},
                {"admitted_at", "'2025-01-01T00:00:00Z'"}},
               {
                   {"a public listing", {}, nullptr},
                   {"a cleared listing", {{"listed", "NULL"}}, nullptr},
                   {"any other listing word", {{"listed", "'private'"}}, kCheck},
               });
  // The snapshot 'row' is refused because a bare word is no JSON. The authorization is missing
  // from the accepted row and is checked for JSON once it is given.
  expect_cases("federation_group_versions",
               {{"cohort", "'family'"},
                {"group_key_id", "'fam-1'"},
                {"version", "1"},
                {"snapshot", "'{}'"},
                {"superseded_at", "'2025-01-01T00:00:00Z'"},
                {"persist_row_hash", "'h'"}},
               {
                   {"a superseded version", {}, nullptr},
                   {"an unknown cohort", {{"cohort", "'clan'"}}, kCheck},
                   {"a snapshot that is not JSON", {{"snapshot", "'row'"}}, kCheck},
                   {"an authorization that is not JSON", {{"change_authorization", "'x'"}}, kCheck},
               });
}

// Covers which device belongs to which identity, the history of those assertions, their
// revocation, and location proofs. Identity, occurrence and subject columns must name directory
// keys.
TEST_F(MigratedPlanes, IdentityOccurrencesAndLocationProofs) {
  const Columns occurrence = {
      {"identity_key_id", "'k-alice'"}, {"occurrence_key_id", "'k-bob'"},
      {"device_class", "'laptop'"},     {"asserted_at", "'2025-01-01T00:00:00Z'"},
      {"persist_row_hash", "'h'"},      {"admitted_at", "'2025-01-01T00:00:00Z'"}};
  // The identity and the occurrence are two references into the same directory, so each is broken
  // in a case of its own while the other stays valid.
  expect_cases(
      "federation_identity_occurrences", occurrence,
      {
          {"a laptop occurrence", {}, nullptr},
          {"an agent occurrence", {{"device_class", "'agent'"}}, nullptr},
          {"an unknown device class", {{"device_class", "'toaster'"}}, kCheck},
          {"an occurrence with no key", {{"occurrence_key_id", "'k-nobody'"}}, kForeignKey},
          {"an identity with no key", {{"identity_key_id", "'k-nobody'"}}, kForeignKey},
      });

  // The history keeps each assertion once per attester; an unsigned one is under ''.
  const std::string assertion =
      "INSERT OR IGNORE INTO federation_identity_occurrence_history (identity_key_id, "
      "occurrence_key_id, asserted_at) VALUES ('k-alice', 'k-bob', '2025-01-01T00:00:00Z');";
  // The batch holds the same insert twice. The second copy meets the uniqueness rule and OR IGNORE
  // drops it without an error, so the whole batch counts as accepted.
  ASSERT_EQ(run(assertion + assertion), std::nullopt);
  // This is the same assertion with an attester named. It is kept as a second row, because the
  // attester is part of what makes a history row distinct.
  ASSERT_EQ(run("INSERT OR IGNORE INTO federation_identity_occurrence_history (identity_key_id, "
                "occurrence_key_id, asserted_at, attesting_key_id) VALUES ('k-alice', 'k-bob', "
                "'2025-01-01T00:00:00Z', 'k-alice')"),
            std::nullopt);
  // Three inserts leave two rows. The empty attester sorts before k-alice, so joining them with a
  // bar gives "|k-alice". Had the unsigned row stored NULL, group_concat would have skipped it and
  // the result would be "k-alice" without the bar. The inner query exists to fix the order of the
  // rows being joined.
  EXPECT_EQ(text("SELECT group_concat(attesting_key_id, '|') FROM (SELECT attesting_key_id FROM "
                 "federation_identity_occurrence_history ORDER BY attesting_key_id)"),
            "|k-alice");

  // A revocation needs no witnesses, so witness_set may be left out. Once given it is checked as
  // JSON, which the bare word k-carol fails although that key exists.
  expect_cases("federation_identity_occurrence_revocations",
               {{"identity_key_id", "'k-alice'"},
                {"occurrence_key_id", "'k-bob'"},
                {"revoked_at", "'2025-01-01T00:00:00Z'"},
                {"effective_at", "'2025-01-01T00:00:00Z'"},
                {"persist_row_hash", "'h'"},
                {"admitted_at", "'2025-01-01T00:00:00Z'"}},
               {
                   {"a revocation without witnesses", {}, nullptr},
                   {"witnesses as an array", {{"witness_set", "'[\"k-carol\"]'"}}, nullptr},
                   {"witnesses that are not JSON", {{"witness_set", "'k-carol'"}}, kCheck},
               });

  // The same cell id is kept while the resolution changes from case to case, so the accepted cases
  // also show that the schema does not compare the two columns.
  const Columns proof = {
      {"subject_key_id", "'k-alice'"}, {"cell_id", "'872a1072bffffff'"},
      {"cell_resolution", "7"},        {"asserted_at", "'2025-01-01T00:00:00Z'"},
      {"persist_row_hash", "'h'"},     {"admitted_at", "'2025-01-01T00:00:00Z'"}};
  // Both ends of the range are tested on either side: 0 and 15 are accepted, -1 and 16 are
  // refused.
  expect_cases("federation_location_proofs", proof,
               {
                   {"resolution 7", {}, nullptr},
                   {"resolution 0", {{"cell_resolution", "0"}}, nullptr},
                   {"resolution 15", {{"cell_resolution", "15"}}, nullptr},
                   {"resolution 16", {{"cell_resolution", "16"}}, kCheck},
                   {"resolution -1", {{"cell_resolution", "-1"}}, kCheck},
                   {"a subject with no key", {{"subject_key_id", "'k-nobody'"}}, kForeignKey},
               });
}

// A blob row says where its bytes are and how they are protected. The test checks that the storage
// kind agrees with the columns that are filled, then the defaults of a minimal row, then the wraps
// that may accompany a blob.
TEST_F(MigratedPlanes, BlobRowsKeepTheirStorageAndTierConsistent) {
  const Columns inline_blob = {{"sha256", "zeroblob(32)"},
                               {"storage_kind", "'inline'"},
                               {"bytes_inline", "x'0102'"},
                               {"size_bytes", "2"}};
  // The kind decides which location column is filled. Inline and chunk-DAG rows need bytes_inline,
  // and an inline row may not carry a reference as well; s3 and external_url rows need
  // external_ref, and an s3 row may not carry bytes. The accepted row holds bytes, so a case that
  // switches to a referenced kind has to set bytes_inline to NULL, or it would be refused for the
  // bytes instead of for the rule it tests.
  expect_cases(
      "federation_blobs", inline_blob,
      {
          {"inline bytes", {}, nullptr},
          {"a chunk-DAG manifest", {{"storage_kind", "'chunk_dag'"}}, nullptr},
          {"an s3 reference",
           {{"storage_kind", "'s3'"}, {"bytes_inline", "NULL"}, {"external_ref", "'s3://b/k'"}},
           nullptr},
          {"inline bytes and a reference", {{"external_ref", "'https://x'"}}, kCheck},
          {"inline without bytes", {{"bytes_inline", "NULL"}}, kCheck},
          {"a chunk-DAG manifest without bytes",
           {{"storage_kind", "'chunk_dag'"}, {"bytes_inline", "NULL"}},
           kCheck},
          {"an s3 blob with inline bytes",
           {{"storage_kind", "'s3'"}, {"external_ref", "'s3://b/k'"}},
           kCheck},
          {"an external URL without a reference",
           {{"storage_kind", "'external_url'"}, {"bytes_inline", "NULL"}},
           kCheck},
          {"an unknown storage kind", {{"storage_kind", "'tape'"}}, kCheck},
          {"a 31-byte address", {{"sha256", "zeroblob(31)"}}, kCheck},
          {"a negative size", {{"size_bytes", "-1"}}, kCheck},
          {"a sealed community blob",
           {{"cohort_scope", "'community'"}, {"crypto_tier", "'community_dek'"}},
           nullptr},
          {"an unknown tier", {{"crypto_tier", "'sealed'"}}, kCheck},
          {"an unknown scope", {{"cohort_scope", "'planet'"}}, kCheck},
      });
  // Stored for good so that its defaults can be read; its address also matches the one the grant
  // cases below use.
  ASSERT_EQ(run(insert_sql("federation_blobs", inline_blob, {})), std::nullopt);
  // A blob that was not read yet carries the Unix epoch as its access instant and a count of 0.
  // Scope and tier default to federation and plaintext, so a writer has to state both to record a
  // sealed blob. The fixed text needs non-NULL values in all five columns.
  EXPECT_EQ(text("SELECT last_accessed_at || '|' || access_count || '|' || regions_held || '|' || "
                 "cohort_scope || '|' || crypto_tier FROM federation_blobs"),
            "1970-01-01T00:00:00+00:00|0|[]|federation|plaintext");

  // Two wrap algorithms are accepted here. The self-retention case names '__persist_self__', which
  // has no directory row, so its acceptance shows that a recipient need not be a federation key.
  // The 33-byte address complements the 31-byte one tried on the blob table.
  expect_cases("federation_blob_key_grants",
               {{"at_rest_sha256", "zeroblob(32)"},
                {"recipient_key_id", "'k-bob'"},
                {"wrap_algorithm", "'x25519_mlkem768_aes256_gcm_hkdf_sha256'"},
                {"wrapped_dek", "'{}'"},
                {"cohort_scope", "'family'"}},
               {
                   {"a recipient wrap", {}, nullptr},
                   {"a self-retention wrap",
                    {{"recipient_key_id", "'__persist_self__'"},
                     {"wrap_algorithm", "'aes256_gcm_content_master'"}},
                    nullptr},
                   {"an unknown wrap", {{"wrap_algorithm", "'rsa_oaep'"}}, kCheck},
                   {"a 33-byte address", {{"at_rest_sha256", "zeroblob(33)"}}, kCheck},
               });
}

// Covers tables whose rows are limited in number or tied to a key's state: the two single-row key
// tables, community keys with their epoch counters, and stream keys with their grants, chunks and
// counts.
TEST_F(MigratedPlanes, SingletonsAndKeyStates) {
  // The content master and the content-KEM identity are single rows with id 0.
  const Columns master = {{"id", "0"},
                          {"key_kind", "'software'"},
                          {"master_key_b64", "'AAAA'"},
                          {"descriptor", "'software'"}};
  // The check on id admits 0 and refuses 1, which together with a unique id holds the table to one
  // row.
  expect_cases("federation_content_master", master,
               {
                   {"the single row", {}, nullptr},
                   {"a second id", {{"id", "1"}}, kCheck},
                   {"an unknown key kind", {{"key_kind", "'cloud'"}}, kCheck},
               });
  ASSERT_EQ(run(insert_sql("federation_content_master", master, {})), std::nullopt);
  // The master is stored by now, so a second row with id 0 has to collide, and changing the key
  // kind does not get around that. The probe asks for a refusal without saying which constraint
  // gives it.
  EXPECT_NE(probe(insert_sql("federation_content_master", master, {{"key_kind", "'hardware'"}})),
            std::nullopt);
  // Both private halves are present in the accepted row; taking away the X25519 one is refused by
  // NOT NULL, so a half-filled identity cannot be stored.
  expect_cases(
      "federation_content_kem_identity",
      {{"id", "0"},
       {"key_kind", "'software'"},
       {"content_x25519_pubkey_b64", "'x'"},
       {"content_ml_kem_768_pubkey_b64", "'m'"},
       {"content_x25519_privkey_sealed_b64", "'sx'"},
       {"content_ml_kem_768_privkey_sealed_b64", "'sm'"}},
      {
          {"the single row", {}, nullptr},
          {"a second id", {{"id", "1"}}, kCheck},
          {"a missing sealed half", {{"content_x25519_privkey_sealed_b64", "NULL"}}, kNotNull},
      });

  // A destroyed community key holds no wrap; every live key holds one.
  expect_cases("federation_community_dek",
               {{"community_key_id", "'com-1'"},
                {"minter_key_id", "'k-alice'"},
                {"epoch", "0"},
                {"wrap_algorithm", "'aes256_gcm_content_master'"},
                {"wrapped_dek", "'w'"}},
               {
                   {"an enabled key", {}, nullptr},
                   {"a disabled key with its wrap", {{"key_state", "'disabled'"}}, nullptr},
                   {"a destroyed key without a wrap",
                    {{"key_state", "'destroyed'"}, {"wrapped_dek", "NULL"}},
                    nullptr},
                   {"a destroyed key with a wrap", {{"key_state", "'destroyed'"}}, kCheck},
                   {"an enabled key without a wrap", {{"wrapped_dek", "NULL"}}, kCheck},
                   {"an unknown key state", {{"key_state", "'lost'"}}, kCheck},
                   {"a recipient wrap algorithm",
                    {{"wrap_algorithm", "'x25519_mlkem768_aes256_gcm_hkdf_sha256'"}},
                    kCheck},
                   {"a negative epoch", {{"epoch", "-1"}}, kCheck},
               });
  // The row names just the community and the minter and leaves the counter to its default. No
  // community com-1 exists in this test, so its acceptance shows that a counter does not need the
  // group row.
  expect_cases("federation_community_dek_epoch",
               {{"community_key_id", "'com-1'"}, {"minter_key_id", "'k-alice'"}},
               {
                   {"a counter at epoch 0", {}, nullptr},
                   {"a negative retention", {{"retain_past_epochs", "-1"}}, kCheck},
               });

  // Stream keys exist only for self and family streams.
  expect_cases("federation_stream_deks",
               {{"stream_id", "'s-1'"},
                {"epoch", "0"},
                {"owner_key_id", "'k-alice'"},
                {"cohort_scope", "'self'"},
                {"group_key_id", "'k-alice'"},
                {"self_retention_wrap", "'w'"}},
               {
                   {"a self stream key", {}, nullptr},
                   {"a family stream key", {{"cohort_scope", "'family'"}}, nullptr},
                   {"a community stream key", {{"cohort_scope", "'community'"}}, kCheck},
               });
  // The accepted wrap is the one for a recipient, and the content-master wrap is refused. That is
  // the reverse of the community key table above, where the content-master wrap is accepted and
  // the recipient wrap refused.
  expect_cases(
      "federation_stream_dek_grants",
      {{"stream_id", "'s-1'"},
       {"epoch", "0"},
       {"sealer_key_id", "'k-alice'"},
       {"recipient_key_id", "'k-bob'"},
       {"wrap_algorithm", "'x25519_mlkem768_aes256_gcm_hkdf_sha256'"},
       {"wrapped_dek", "'{}'"},
       {"cohort_scope", "'family'"}},
      {
          {"a family grant", {}, nullptr},
          {"a community grant", {{"cohort_scope", "'community'"}}, kCheck},
          {"a content-master wrap", {{"wrap_algorithm", "'aes256_gcm_content_master'"}}, kCheck},
      });
  // No blob with this address is stored in this test, so the accepted case shows that a chunk may
  // be recorded without its blob row. The plaintext size is optional, but once given it may not be
  // negative.
  expect_cases(
      "federation_stream_chunks",
      {{"stream_id", "'s-1'"}, {"seq", "0"}, {"chunk_sha", "zeroblob(32)"}, {"size_bytes", "10"}},
      {
          {"a chunk", {}, nullptr},
          {"a 31-byte chunk address", {{"chunk_sha", "zeroblob(31)"}}, kCheck},
          {"a negative plaintext size", {{"plaintext_size_bytes", "-1"}}, kCheck},
      });
  // A count belongs to a stream and an epoch. No stream row s-1 exists here, so the counter does
  // not depend on one.
  expect_cases("federation_stream_epoch_counts",
               {{"stream_id", "'s-1'"}, {"epoch", "0"}, {"chunk_count", "1"}},
               {
                   {"a count", {}, nullptr},
                   {"a negative count", {{"chunk_count", "-1"}}, kCheck},
               });
}

// The agent's working records keep the agent's own shape column for column, so each table is
// checked whole: every column in order with its type, nullability and default, and every index
// the migrations named, with its uniqueness and whether it is partial.
TEST_F(MigratedPlanes, AgentRecordTablesKeepTheAgentsColumnsAndIndexes) {
  // Expected entries are written in the same text form that the queries below build, so a mismatch
  // prints as a readable list.
  struct Shape {
    const char* table;
    // In table order, as name and type, then NOT NULL and DEFAULT where they apply. Moving a
    // column fails the comparison just as changing one does.
    std::vector<std::string> columns;
    // Sorted by name, because the query sorts them so. An entry is followed by "unique" or
    // "partial" where the index has that property.
    std::vector<std::string> indexes;
  };
  // A default is written as SQLite reports it: an expression comes without the outer parentheses
  // of its DEFAULT clause, and a text default keeps its quotes. That is why 'default' is quoted
  // inside these strings while the strftime call stands bare.
  const Shape shapes[] = {
      {"fenralens_scheduled_tasks",
       {"id TEXT", "name TEXT NOT NULL", "goal_description TEXT NOT NULL", "status TEXT NOT NULL",
        "defer_until TEXT", "schedule_cron TEXT", "trigger_prompt TEXT NOT NULL",
        "origin_thought_id TEXT NOT NULL", "created_at TEXT NOT NULL", "last_triggered_at TEXT",
        "next_trigger_at TEXT", "deferral_count INTEGER NOT NULL DEFAULT 0",
        "deferral_history TEXT", "created_by_agent TEXT",
        "agent_occurrence_id TEXT NOT NULL DEFAULT 'default'"},
       {"scheduled_tasks_due partial", "scheduled_tasks_origin",
        "scheduled_tasks_status_occurrence"}},
      {"fenralens_deferral_reports",
       {"message_id TEXT", "task_id TEXT NOT NULL", "thought_id TEXT NOT NULL", "package TEXT",
        "created_at TEXT NOT NULL DEFAULT strftime('%Y-%m-%d %H:%M:%f', 'now')", "resolved_at TEXT",
        "resolution_notes TEXT"},
       {"deferral_reports_active partial", "deferral_reports_task", "deferral_reports_thought"}},
      {"fenralens_feedback_mappings",
       {"feedback_id TEXT", "source_message_id TEXT", "target_thought_id TEXT",
        "feedback_type TEXT",
        "created_at TEXT NOT NULL DEFAULT strftime('%Y-%m-%d %H:%M:%f', 'now')"},
       {"feedback_mappings_source_message partial", "feedback_mappings_thought partial",
        "feedback_mappings_type_recent partial"}},
      {"fenralens_service_correlations",
       {"correlation_id TEXT",
        "service_type TEXT NOT NULL",
        "handler_name TEXT NOT NULL",
        "action_type TEXT NOT NULL",
        "request_data TEXT",
        "response_data TEXT",
        "status TEXT NOT NULL DEFAULT 'pending'",
        "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
        "updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP",
        "correlation_type TEXT NOT NULL DEFAULT 'service_interaction'",
        "timestamp TEXT",
        "metric_name TEXT",
        "metric_value REAL",
        "log_level TEXT",
        "trace_id TEXT",
        "span_id TEXT",
        "parent_span_id TEXT",
        "tags TEXT",
        "retention_policy TEXT NOT NULL DEFAULT 'raw'",
        "agent_occurrence_id TEXT NOT NULL DEFAULT 'default'"},
       {"service_correlations_metric_time partial", "service_correlations_parent_span partial",
        "service_correlations_service_recency", "service_correlations_trace_id partial",
        "service_correlations_type_time"}},
      {"fenralens_maintenance_locks",
       {"lock_key TEXT", "locked_by TEXT", "locked_at TEXT",
        "lock_timeout_seconds INTEGER NOT NULL DEFAULT 300", "metadata TEXT"},
       {"maintenance_locks_active partial"}},
      {"fenralens_creation_ceremonies",
       {"ceremony_id TEXT", "timestamp TEXT NOT NULL", "creator_agent_id TEXT NOT NULL",
        "creator_human_id TEXT NOT NULL", "wise_authority_id TEXT NOT NULL",
        "new_agent_id TEXT NOT NULL", "new_agent_name TEXT NOT NULL",
        "new_agent_purpose TEXT NOT NULL", "new_agent_description TEXT",
        "creation_justification TEXT NOT NULL", "expected_capabilities TEXT",
        "ethical_considerations TEXT NOT NULL", "template_profile_hash TEXT",
        "ceremony_status TEXT NOT NULL"},
       {"creation_ceremonies_creator", "creation_ceremonies_new_agent",
        "creation_ceremonies_timeline", "creation_ceremonies_wa"}},
      {"fenralens_continuity_awareness",
       {"id TEXT", "agent_id TEXT NOT NULL", "shutdown_timestamp TEXT NOT NULL",
        "is_terminal INTEGER NOT NULL", "shutdown_reason TEXT NOT NULL",
        "expected_reactivation TEXT", "initiated_by TEXT NOT NULL", "final_thoughts TEXT NOT NULL",
        "unfinished_tasks TEXT", "reactivation_instructions TEXT", "deferred_goals TEXT",
        "preservation_node_id TEXT NOT NULL", "preservation_scope TEXT NOT NULL DEFAULT 'IDENTITY'",
        "reactivation_count INTEGER NOT NULL DEFAULT 0"},
       {"continuity_awareness_active_session partial", "continuity_awareness_agent_recent"}},
      {"fenralens_incident_records",
       {"incident_id TEXT",
        "tenant_id TEXT NOT NULL",
        "severity TEXT NOT NULL",
        "category TEXT NOT NULL",
        "title TEXT NOT NULL",
        "description TEXT",
        "correlation_keys TEXT NOT NULL DEFAULT '[]'",
        "state TEXT NOT NULL",
        "first_seen_at TEXT NOT NULL",
        "last_seen_at TEXT NOT NULL",
        "resolved_at TEXT",
        "resolution_notes TEXT",
        "occurrences INTEGER NOT NULL DEFAULT 1",
        "signature TEXT",
        "signing_key_id TEXT",
        "signature_verified INTEGER NOT NULL DEFAULT 0",
        "persist_row_hash TEXT NOT NULL",
        "created_at TEXT NOT NULL DEFAULT strftime('%Y-%m-%d %H:%M:%f', 'now')",
        "incident_type TEXT",
        "source_component TEXT",
        "handler_name TEXT",
        "exception_type TEXT",
        "stack_trace TEXT",
        "filename TEXT",
        "line_number INTEGER",
        "function_name TEXT",
        "impact TEXT",
        "urgency TEXT",
        "detection_method TEXT"},
       {"incident_first_seen", "incident_open_recent partial",
        "incident_records_filename_line partial", "incident_records_source_component partial"}},
      {"fenralens_identity_sequences",
       {"identity TEXT NOT NULL", "stream TEXT NOT NULL", "next_value INTEGER NOT NULL DEFAULT 0",
        "updated_at TEXT NOT NULL"},
       {}},
      {"fenralens_occurrence_registry",
       {"occurrence_id TEXT", "identity TEXT NOT NULL", "registered_at TEXT NOT NULL",
        "last_heartbeat TEXT NOT NULL", "expires_at TEXT NOT NULL", "metadata TEXT"},
       {"occurrence_registry_identity_live"}},
      {"fenralens_revoked_service_tokens",
       {"token_hash TEXT", "revoked_at TEXT NOT NULL", "revoked_by TEXT NOT NULL",
        "reason TEXT NOT NULL"},
       {}},
  };
  for (const Shape& shape : shapes) {
    // Adds the table name to failures inside the loop, which would otherwise all point at the same
    // two comparisons.
    SCOPED_TRACE(shape.table);
    Statement columns = db_.prepare_uncached(
        "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?1) ORDER BY cid");
    columns.bind_all(shape.table);
    std::vector<std::string> found;
    while (columns.step()) {
      std::string column = columns.column_text(0) + " " + columns.column_text(1);
      if (columns.column_int64(2) != 0) column += " NOT NULL";
      // A NULL dflt_value means the column declares no default. For the lock timeout the parts
      // join to "lock_timeout_seconds INTEGER NOT NULL DEFAULT 300".
      if (auto dflt = columns.column_optional_text(3)) column += " DEFAULT " + *dflt;
      found.push_back(column);
    }
    EXPECT_EQ(found, shape.columns);

    // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite builds for
    // PRIMARY KEY and UNIQUE clauses, whose names are generated. The unique column is quoted for
    // the same reason as notnull above.
    Statement indexes = db_.prepare_uncached(
        "SELECT name, \"unique\", partial FROM pragma_index_list(?1) WHERE origin = 'c' "
        "ORDER BY name");
    indexes.bind_all(shape.table);
    // The vector is reused, so the column entries must go before the index entries are collected.
    found.clear();
    while (indexes.step()) {
      std::string index = indexes.column_text(0);
      // No expected entry carries this suffix, so an index that becomes unique fails the
      // comparison.
      if (indexes.column_int64(1) != 0) index += " unique";
      if (indexes.column_int64(2) != 0) index += " partial";
      found.push_back(index);
    }
    // The tables listed with an empty set must have no index from a CREATE INDEX statement.
    EXPECT_EQ(found, shape.indexes);
  }
}

// The vocabularies, bounds and references of the agent's records, from one accepted row each.
TEST_F(MigratedPlanes, AgentRecordTablesCloseTheirVocabulariesAndReferences) {
  // These are the parents that the later tables refer to: a task, a thought of that task and a
  // graph node in the IDENTITY scope. The task comes first because the thought refers to it. The
  // instants are the placeholder 'x', and their acceptance shows that these columns are not
  // checked for a date format.
  ASSERT_EQ(run("INSERT INTO fenralens_tasks (task_id, channel_id, description, status, "
                "created_at, updated_at) VALUES ('t-1', 'c', 'd', 'active', 'x', 'x');"
                "INSERT INTO fenralens_thoughts (thought_id, source_task_id, status, created_at, "
                "updated_at, content) VALUES ('th-1', 't-1', 'pending', 'x', 'x', 'c');"
                "INSERT INTO ruvevavuza_nodes (node_id, scope, node_type, attributes, updated_by) "
                "VALUES ('n-1', 'IDENTITY', 'agent', '{}', 'w')"),
            std::nullopt);

  // The status words are upper case and the final one is COMPLETE, so 'completed' differs in both
  // case and ending. The deferral count is left to its default of 0 in the accepted row.
  expect_cases("fenralens_scheduled_tasks",
               {{"id", "'s-1'"},
                {"name", "'n'"},
                {"goal_description", "'g'"},
                {"status", "'PENDING'"},
                {"trigger_prompt", "'p'"},
                {"origin_thought_id", "'th-1'"},
                {"created_at", "'x'"}},
               {
                   {"a pending task", {}, nullptr},
                   {"the finished word", {{"status", "'COMPLETE'"}}, nullptr},
                   {"a lower-case status", {{"status", "'completed'"}}, kCheck},
                   {"a negative deferral count", {{"deferral_count", "-1"}}, kCheck},
                   {"an unknown origin thought", {{"origin_thought_id", "'th-x'"}}, kForeignKey},
                   {"no trigger prompt", {{"trigger_prompt", "NULL"}}, kNotNull},
               });
  // A report names both a task and a thought, and the two references are broken separately while
  // the other stays valid.
  expect_cases("fenralens_deferral_reports",
               {{"message_id", "'m-1'"}, {"task_id", "'t-1'"}, {"thought_id", "'th-1'"}},
               {
                   {"a report", {}, nullptr},
                   {"an unknown task", {{"task_id", "'t-x'"}}, kForeignKey},
                   {"an unknown thought", {{"thought_id", "'th-x'"}}, kForeignKey},
               });
  // Every column but the id may be empty, so a mapping can be stored before its thought is known.
  // NULL satisfies a foreign key, whereas a thought id that is given must exist.
  expect_cases("fenralens_feedback_mappings", {{"feedback_id", "'f-1'"}},
               {
                   {"a mapping not yet resolved", {}, nullptr},
                   {"resolved against a thought", {{"target_thought_id", "'th-1'"}}, nullptr},
                   {"an unknown thought", {{"target_thought_id", "'th-x'"}}, kForeignKey},
               });
  // Status, correlation type and retention policy are left to their defaults 'pending',
  // 'service_interaction' and 'raw', so the bare row is accepted. The cases then replace one of
  // the three words at a time. 'span' is refused as a type although the table has span columns.
  expect_cases("fenralens_service_correlations",
               {{"correlation_id", "'sc-1'"},
                {"service_type", "'llm'"},
                {"handler_name", "'h'"},
                {"action_type", "'a'"}},
               {
                   {"a service interaction", {}, nullptr},
                   {"a metric point", {{"correlation_type", "'metric'"}}, nullptr},
                   {"an unknown kind", {{"correlation_type", "'span'"}}, kCheck},
                   {"an unknown status", {{"status", "'done'"}}, kCheck},
                   {"kept forever", {{"retention_policy", "'retained_indefinitely'"}}, nullptr},
                   {"an unknown retention", {{"retention_policy", "'forever'"}}, kCheck},
               });
  // A free lock is a row without holder or instant. Its timeout defaults to 300 seconds, and a
  // zero timeout is refused.
  expect_cases("fenralens_maintenance_locks", {{"lock_key", "'l-1'"}},
               {
                   {"a free lock", {}, nullptr},
                   {"a zero timeout", {{"lock_timeout_seconds", "0"}}, kCheck},
               });
  // Instants and ids are free text here; the status is the column with a closed vocabulary, to
  // which 'revoked' belongs and 'approved' does not.
  expect_cases("fenralens_creation_ceremonies",
               {{"ceremony_id", "'cc-1'"},
                {"timestamp", "'x'"},
                {"creator_agent_id", "'a'"},
                {"creator_human_id", "'h'"},
                {"wise_authority_id", "'wa'"},
                {"new_agent_id", "'b'"},
                {"new_agent_name", "'B'"},
                {"new_agent_purpose", "'p'"},
                {"creation_justification", "'j'"},
                {"ethical_considerations", "'e'"},
                {"ceremony_status", "'pending'"}},
               {
                   {"a pending ceremony", {}, nullptr},
                   {"a revoked one", {{"ceremony_status", "'revoked'"}}, nullptr},
                   {"an unknown status", {{"ceremony_status", "'approved'"}}, kCheck},
               });
  // The reference covers node id and scope together. The accepted row leaves the scope to its
  // default IDENTITY, where n-1 was stored. The same id with LOCAL passes the vocabulary check but
  // finds no such node, so it fails as a foreign key, while GLOBAL already fails the check on its
  // wording.
  expect_cases("fenralens_continuity_awareness",
               {{"id", "'ca-1'"},
                {"agent_id", "'a'"},
                {"shutdown_timestamp", "'x'"},
                {"is_terminal", "0"},
                {"shutdown_reason", "'r'"},
                {"initiated_by", "'op'"},
                {"final_thoughts", "'f'"},
                {"preservation_node_id", "'n-1'"}},
               {
                   {"anchored to the node in the default scope", {}, nullptr},
                   {"the node in another scope", {{"preservation_scope", "'LOCAL'"}}, kForeignKey},
                   {"an unknown node", {{"preservation_node_id", "'n-x'"}}, kForeignKey},
                   {"an unknown scope", {{"preservation_scope", "'GLOBAL'"}}, kCheck},
                   {"a negative reactivation count", {{"reactivation_count", "-1"}}, kCheck},
               });
  // The severity column takes words from two vocabularies, so both 'high' and 'critical' pass.
  // Occurrences default to 1, and 0 is refused because a recorded incident happened at least once.
  expect_cases("fenralens_incident_records",
               {{"incident_id", "'i-1'"},
                {"tenant_id", "'t'"},
                {"severity", "'high'"},
                {"category", "'service_failure'"},
                {"title", "'t'"},
                {"state", "'open'"},
                {"first_seen_at", "'x'"},
                {"last_seen_at", "'x'"},
                {"persist_row_hash", "'h'"}},
               {
                   {"a service-management severity", {}, nullptr},
                   {"a syslog severity", {{"severity", "'critical'"}}, nullptr},
                   {"an unknown severity", {{"severity", "'fatal'"}}, kCheck},
                   {"a recurring incident", {{"state", "'recurring'"}}, nullptr},
                   {"an unknown state", {{"state", "'reopened'"}}, kCheck},
                   {"no occurrence", {{"occurrences", "0"}}, kCheck},
               });
  // The identity and the stream together name a counter, so a NULL stream has to be refused by its
  // own NOT NULL.
  expect_cases("fenralens_identity_sequences",
               {{"identity", "'id'"}, {"stream", "'s'"}, {"updated_at", "'x'"}},
               {
                   {"a counter", {}, nullptr},
                   {"a counter without its stream", {{"stream", "NULL"}}, kNotNull},
               });

  // Deleting a task takes its thoughts along, unless a record still names one of them.
  ASSERT_EQ(run("INSERT INTO fenralens_deferral_reports (message_id, task_id, thought_id) "
                "VALUES ('m-1', 't-1', 'th-1')"),
            std::nullopt);
  // These records use the date-space-time form with milliseconds and no zone letter, as in
  // 2025-01-01 00:00:00.000, unlike the queue's enqueued_at with its T and Z.
  EXPECT_EQ(text("SELECT created_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] "
                 "[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]' FROM "
                 "fenralens_deferral_reports"),
            "1");
  // The report names the task directly as well as the thought, so either reference can refuse this
  // delete. Using probe means the task would survive even if the delete went through, and the
  // following steps could still run.
  EXPECT_NE(probe("DELETE FROM fenralens_tasks WHERE task_id = 't-1'"), std::nullopt);
  // The report has to go first, or it would keep refusing the delete and the scheduled task could
  // not be tested on its own.
  ASSERT_EQ(run("DELETE FROM fenralens_deferral_reports"), std::nullopt);
  // A scheduled task names the thought and not the task. The refusal that follows therefore comes
  // from the cascade: deleting t-1 would delete th-1, which this row still refers to.
  ASSERT_EQ(run("INSERT INTO fenralens_scheduled_tasks (id, name, goal_description, status, "
                "trigger_prompt, origin_thought_id, created_at) VALUES ('s-1', 'n', 'g', "
                "'ACTIVE', 'p', 'th-1', 'x')"),
            std::nullopt);
  EXPECT_NE(probe("DELETE FROM fenralens_tasks WHERE task_id = 't-1'"), std::nullopt);
  ASSERT_EQ(run("DELETE FROM fenralens_scheduled_tasks"), std::nullopt);
  // With both records gone nothing refers to th-1 any more. This delete goes through run, so its
  // effect lasts for the count below.
  EXPECT_EQ(run("DELETE FROM fenralens_tasks WHERE task_id = 't-1'"), std::nullopt);
  // The thought was never deleted directly, so a count of 0 shows that it went along with its
  // task.
  EXPECT_EQ(text("SELECT COUNT(*) FROM fenralens_thoughts"), "0");
}

// A database that an earlier build migrated through every version below them takes the agent
// record tables and the later shapes on its next open: their versions are above all of those, so
// they are not refused as out of order.
TEST(SchemaPlanesUpgrade, AnEarlierDatabaseTakesTheAgentRecordTables) {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  base::log::Capture quiet;
  std::vector<EmbeddedMigration> earlier;
  for (const EmbeddedMigration& m : embedded_migrations()) {
    // Keeps the scripts below 997 as a stand-alone list, which plays the part of what the earlier
    // build shipped.
    if (m.version < 997) earlier.push_back(m);
  }
  // The third argument replaces the embedded list for this run, so the history records just the
  // earlier versions.
  run_sqlite_migrations(db, {}, earlier);
  // Counts how many of four sample tables exist. It must be 0 before the second run, or the
  // upgrade would prove nothing, and 4 after it.
  auto tables = [&] {
    Statement s = db.prepare_uncached(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
        "('fenralens_scheduled_tasks', 'fenralens_service_correlations', "
        "'fenralens_incident_records', 'fenralens_revoked_service_tokens')");
    s.step();
    return s.column_int64(0);
  };
  EXPECT_EQ(tables(), 0);
  // Run with the full list, the runner has to keep what the history already records and apply the
  // rest on top.
  run_sqlite_migrations(db);
  EXPECT_EQ(tables(), 4);
}

// A database migrated by a build that shipped none of the consensus, archive, ledger and escrow
// scripts is refused at the lowest of them, by name: those versions lie below what it recorded.
TEST(SchemaPlanesUpgrade, ADatabaseWithoutTheLowerScriptsIsRefusedByName) {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  base::log::Capture quiet;
  // The versions that the earlier build is taken to lack. Unlike the previous test they lie in the
  // middle of the sequence, with later versions already recorded above them.
  const std::set<std::int32_t> added = {10, 11, 12, 46, 49, 54, 64, 129, 132, 133};
  std::vector<EmbeddedMigration> earlier;
  for (const EmbeddedMigration& m : embedded_migrations()) {
    if (added.count(m.version) == 0) earlier.push_back(m);
  }
  // Holds only if each of the ten numbers matches an embedded script, so a version that is
  // renumbered or removed is noticed here and does not quietly weaken the set-up.
  ASSERT_EQ(earlier.size() + added.size(), embedded_migrations().size());
  run_sqlite_migrations(db, {}, earlier);
  try {
    run_sqlite_migrations(db);
    // FAIL records the failure and returns from the test; it does not throw, so the handler below
    // is not entered for it.
    FAIL() << "an out-of-order version was applied";
  } catch (const MigrationError& e) {
    // Ten is the lowest of the missing versions, which is why the message names V10 and not one of
    // the other nine.
    EXPECT_STREQ(e.what(), "found migration on file system V10__fenralens_secrets not applied");
  }
}

// The stream rows and epoch counters start from the chunks a database already holds when those
// tables arrive.
TEST(SchemaPlanesUpgrade, StreamsAndEpochCountsStartFromStoredChunks) {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  base::log::Capture quiet;
  auto all = embedded_migrations();
  // Returns the index of the first script above the given version, which equals the number of
  // scripts up to and including it when the list is ascending. If the scripts around the cut were
  // 141, 142 and 143, a cut at 142 would return the index of 143, so the prefix ends with 142.
  // With nothing above the version it returns the full size.
  auto first_after = [&](std::int32_t version) {
    return static_cast<std::size_t>(
        std::find_if(all.begin(), all.end(),
                     [&](const EmbeddedMigration& m) { return m.version > version; }) -
        all.begin());
  };
  run_sqlite_migrations(db, {}, all.first(first_after(142)));
  // Sets up two streams. All three chunks of s-room point at the community blob, which is bound to
  // com-1, with epochs 0, 1 and 1. The one chunk of s-kin points at the family blob, whose random
  // address is unknown to the test and is therefore looked up by scope.
  db.execute_batch(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
      "cohort_scope, crypto_tier) VALUES "
      "(zeroblob(32), 'inline', x'00', 1, 'community', 'community_dek'), "
      "(randomblob(32), 'inline', x'00', 1, 'family', 'invisible_encrypted');"
      "INSERT INTO federation_community_blob_epoch (at_rest_sha256, community_key_id, "
      "minter_key_id, epoch) VALUES (zeroblob(32), 'com-1', 'k-alice', 0);"
      "INSERT INTO federation_stream_chunks (stream_id, seq, chunk_sha, epoch, size_bytes, "
      "created_at) VALUES "
      "('s-room', 1, zeroblob(32), 0, 1, '2025-01-01 00:00:01.000'), "
      "('s-room', 2, zeroblob(32), 1, 1, '2025-01-01 00:00:02.000'), "
      "('s-room', 3, zeroblob(32), 1, 1, '2025-01-01 00:00:03.000'), "
      "('s-kin', 5, (SELECT sha256 FROM federation_blobs WHERE cohort_scope = 'family'), 0, 1, "
      "'2025-01-01 00:00:05.000');");
  // Applies the scripts above 142, which create the stream and counter tables and fill them from
  // the rows just inserted.
  run_sqlite_migrations(db);

  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    Statement s = db.prepare_uncached(sql);
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  };
  // A stream takes its scope from the blob behind its chunks, its community from that blob's
  // binding, and its creation instant from its earliest chunk: 00:00:01 for s-room out of 1, 2 and
  // 3 seconds. COALESCE shows an absent community or owner as a dash, because a NULL would blank
  // the whole line. Neither stream gets an owner.
  EXPECT_EQ(rows("SELECT stream_id || '|' || cohort_scope || '|' || "
                 "COALESCE(community_key_id, '-') || '|' || COALESCE(owner_key_id, '-') || '|' || "
                 "created_at FROM federation_streams ORDER BY stream_id"),
            (std::vector<std::string>{"s-kin|family|-|-|2025-01-01 00:00:05.000",
                                      "s-room|community|com-1|-|2025-01-01 00:00:01.000"}));
  // Chunks are counted per stream and epoch: in s-room sequence 1 falls in epoch 0 and sequences 2
  // and 3 in epoch 1, hence 1 and 2. The sequence number 5 in s-kin does not matter, since its
  // single chunk counts as 1.
  EXPECT_EQ(rows("SELECT stream_id || '/' || epoch || '=' || chunk_count FROM "
                 "federation_stream_epoch_counts ORDER BY stream_id, epoch"),
            (std::vector<std::string>{"s-kin/0=1", "s-room/0=1", "s-room/1=2"}));
}

// The access stamps move to their own table with the values the blob rows carried; rows written
// after the move are seeded from their write, and the blob row's own columns stop changing.
TEST(SchemaPlanesUpgrade, AccessStampsMoveWithTheirValues) {
  Connection db = Connection::open(":memory:", kWriterOpenFlags);
  db.execute_batch("PRAGMA foreign_keys = ON;");
  base::log::Capture quiet;
  auto all = embedded_migrations();
  // The index of the first script numbered 420 or higher, so the prefix taken below stops just
  // before the move.
  const auto before = static_cast<std::size_t>(
      std::find_if(all.begin(), all.end(),
                   [](const EmbeddedMigration& m) { return m.version >= 420; }) -
      all.begin());
  run_sqlite_migrations(db, {}, all.first(before));
  // One blob carries an access stamp and a count of 7, the other relies on the column defaults, so
  // both kinds of value have to survive the move. Sixty-four hex digits make the 32 bytes of an
  // address, here 0x11 repeated.
  db.execute_batch(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
      "last_accessed_at, access_count) VALUES "
      "(zeroblob(32), 'inline', x'00', 1, '2026-03-01T00:00:00.5+00:00', 7);"
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes) VALUES "
      "(x'" +
      std::string(64, '1') + "', 'inline', x'01', 1);");
  run_sqlite_migrations(db);
  // This blob is written after the move, still through the old columns of the blob table. It must
  // get its row in the access table without a separate insert.
  db.execute_batch(
      "INSERT INTO federation_blobs (sha256, storage_kind, bytes_inline, size_bytes, "
      "last_accessed_at, access_count) VALUES "
      "(x'" +
      std::string(64, '2') + "', 'inline', x'02', 1, '2026-04-01T00:00:00+00:00', 0);");

  auto rows = [&](const std::string& sql) {
    std::vector<std::string> out;
    Statement s = db.prepare_uncached(sql);
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  };
  // The first byte of the address is enough to tell the three blobs apart, as 00, 11 and 22, and
  // it follows the sort order.
  const std::string stamps =
      "SELECT hex(substr(sha256, 1, 1)) || '|' || last_accessed_at || '|' || access_count FROM "
      "federation_blob_access ORDER BY sha256";
  // The first two rows were carried over, the second with the default epoch and count 0, and the
  // third was seeded from its own insert.
  EXPECT_EQ(rows(stamps), (std::vector<std::string>{"00|2026-03-01T00:00:00.5+00:00|7",
                                                    "11|1970-01-01T00:00:00+00:00|0",
                                                    "22|2026-04-01T00:00:00+00:00|0"}));
  // Deletes a blob and then changes the access table directly, to show that the first reaches the
  // access rows while the second does not reach the blob rows.
  db.execute_batch(
      "DELETE FROM federation_blobs WHERE sha256 = zeroblob(32);"
      "UPDATE federation_blob_access SET access_count = 3;");
  // The row of the deleted blob is gone, and the two remaining rows hold the new count.
  EXPECT_EQ(rows(stamps), (std::vector<std::string>{"11|1970-01-01T00:00:00+00:00|3",
                                                    "22|2026-04-01T00:00:00+00:00|3"}));
  // Both surviving blob rows still hold the 0 they were written with, although their access rows
  // now say 3. As the two values are equal, the order in which they are joined does not matter.
  EXPECT_EQ(rows("SELECT group_concat(access_count) FROM federation_blobs"),
            (std::vector<std::string>{"0,0"}));
}

// A file database opened again finds every recorded checksum equal to the shipped scripts and
// applies nothing.
TEST(SchemaPlanesReopen, AFileDatabaseOpensAgainUnchanged) {
  const std::string dir = test_support::make_temp_folder("fenra-schema-planes-").string();
  const std::string path = dir + "/node.db";
  // Opens its own read connection for each call and closes it on return, so it holds no handle on
  // the file while the store is opened again.
  auto history = [&] {
    Connection c = Connection::open(path, kReaderOpenFlags);
    Statement s =
        c.prepare_uncached("SELECT version || ':' || checksum FROM " +
                           std::string(kDefaultMigrationHistoryTable) + " ORDER BY version");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.column_text(0));
    return out;
  };
  {
    base::log::Capture quiet;
    // The result is discarded, so the opened store is destroyed at the end of this statement,
    // before the history is read.
    open("sqlite:///" + path, false);
  }
  const std::vector<std::string> first = history();
  // The first open has to record one row per embedded script; otherwise the later comparison could
  // succeed on an incomplete history.
  EXPECT_EQ(first.size(), embedded_migrations().size());
  {
    base::log::Capture quiet;
    EXPECT_NO_THROW(open("sqlite:///" + path, false));
    // A second reopening shows that the first one left nothing behind that the next would trip
    // over.
    EXPECT_NO_THROW(open("sqlite:///" + path, false));
  }
  // Versions and checksums must be the same, row for row, as after the first open, so no reopening
  // added, removed or rewrote an entry.
  EXPECT_EQ(history(), first);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenra::store::sqlite
