// The legacy graph migration over legacy tables the test writes, on a SQLite store and on a
// PostgreSQL database of its own (the server scripts/with-postgres starts): the copied nodes and
// edges, a repeated run that changes nothing and completes what an earlier one skipped, the
// dry run, the error budget, the outcome rule and the first-error record (which the two bodies
// keep differently), and the refusals that end a run. Edge ids are those of Python's
// uuid.uuid5(uuid.NAMESPACE_OID, legacy_id). Also the graph edges the migration writes: once
// per id under the attributes cap, and read back per node by direction and relationship.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/graph.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/legacy_migration.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/legacy_migration.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "fenra/store/sqlite/legacy_migration.hpp"
#include "fenra/store/sqlite/migrate.hpp"
#include "store/postgres/tests/scratch_database.hpp"

namespace fenra::store::legacy {
namespace {

using graph::GraphScope;
using lens::LensServiceError;

// Takes the path a caller with JSON would take, options text in and report text out, so a
// comparison covers the decoding, the run and the encoding together.
std::string run_text(const std::function<LegacyMigrationStats(const LegacyMigrationOptions&)>& run,
                     std::string_view options) {
  return write_legacy_migration_stats(run(read_legacy_migration_options(options)));
}

// Catches the service's refusals only; a GraphError or a JSON parse error passes through to the
// caller.
template <typename F>
std::string refusal(F&& fn) {
  try {
    fn();
  } catch (const LensServiceError& error) {
    return error.code() + " " + error.what();
  }
  return "no refusal";
}

TEST(LegacyMigrationJson, OptionsAndReport) {
  const LegacyMigrationOptions defaults = read_legacy_migration_options("{}");
  EXPECT_FALSE(defaults.dry_run);
  EXPECT_EQ(defaults.legacy_schema, "public");
  EXPECT_FALSE(defaults.attributes_cap_bytes);
  // Null is accepted for these two keys and means the same as leaving them out; the unknown key
  // "other" is ignored.
  const LegacyMigrationOptions nulls = read_legacy_migration_options(
      R"({"stop_after_errors":null,"attributes_cap_bytes":null,"other":[1]})");
  // The options keep "not given" as it is, and MigrationTally fills in the defaults: 100 errors
  // and 1048576 bytes.
  EXPECT_EQ(MigrationTally(nulls, "t").budget, 100u);
  EXPECT_EQ(MigrationTally(nulls, "t").cap, 1048576u);
  // An explicit 0 is a real setting and must not fall back to the defaults the way null does.
  const LegacyMigrationOptions given = read_legacy_migration_options(
      R"({"dry_run":true,"attributes_cap_bytes":0,"legacy_schema":"agent2","stop_after_errors":0})");
  EXPECT_TRUE(given.dry_run);
  EXPECT_EQ(MigrationTally(given, "t").cap, 0u);
  EXPECT_EQ(MigrationTally(given, "t").budget, 0u);
  // Unlike the two numbers above, dry_run and legacy_schema don't take null. A repeated key, a
  // negative or fractional count and text after the value are refused too.
  for (const char* bad : {R"({"dry_run":null})", R"({"legacy_schema":null})",
                          R"({"dry_run":true,"dry_run":false})", R"({"stop_after_errors":-1})",
                          R"({"attributes_cap_bytes":1.5})", "[]x", ""}) {
    EXPECT_THROW(read_legacy_migration_options(bad), base::json::ParseError) << bad;
  }

  LegacyMigrationStats stats;
  // Pins the key order and shows that the first-error fields are left out while unset.
  EXPECT_EQ(write_legacy_migration_stats(stats),
            R"({"outcome":"ok","nodes_read":0,"nodes_written":0,"nodes_skipped_already_present":0,)"
            R"("nodes_skipped_too_large":0,"edges_read":0,"edges_written":0,)"
            R"("edges_skipped_already_present":0,"edges_skipped_dangling_fk":0,"errors":0})");
  // The outcome rule: edges written never make "errors" into "partial".
  const struct {
    // Without errors the outcome is ok, even if nothing was written. With errors it depends on the
    // nodes alone: one node written gives partial, none gives errors, even beside nine written
    // edges.
    std::uint64_t errors, nodes_written, edges_written;
    const char* outcome;
  } outcomes[] = {{0, 0, 0, "ok"}, {0, 5, 5, "ok"}, {1, 1, 0, "partial"}, {2, 0, 9, "errors"}};
  for (const auto& c : outcomes) {
    stats.errors = c.errors;
    stats.nodes_written = c.nodes_written;
    stats.edges_written = c.edges_written;
    EXPECT_EQ(legacy_migration_outcome(stats), c.outcome);
  }
}

// ---- both stores ----

struct Backend {
  // Used for the trace, for choosing expectations, and as the last part of the log target the
  // migration writes to.
  std::string name;
  std::function<void(const std::string&)> sql;
  // Column "v" of every row of a query, as text.
  std::function<std::vector<std::string>(const std::string&)> values;
  // Calls the backend's own migration function; the two are separate bodies, which is why tests
  // run the same rows through both.
  std::function<LegacyMigrationStats(const LegacyMigrationOptions&)> run;
  // Reads the result back through the graph store, so the copied rows must also decode as ordinary
  // graph data.
  std::shared_ptr<graph::GraphStore> graph;
  std::string nodes_table;
  std::string edges_table;
  // The fixture doesn't run these. A test creates the tables itself, which leaves the case of
  // missing tables open to be tested.
  std::string legacy_tables;  // the CREATE TABLE statements of the legacy schema
};

// No keys, no NOT NULL and no references, so tests can plant duplicate ids, missing values and
// edges without nodes.
constexpr std::string_view kSqliteLegacy =
    "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json TEXT, "
    "version INTEGER, updated_by TEXT, updated_at TEXT, created_at TEXT);"
    "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope "
    "TEXT, relationship TEXT, weight REAL, attributes_json TEXT, created_at TEXT);";
// Node instants are timestamptz (their ::text form ends in the short offset "+00"); edge
// instants are free text, so a test can plant one that does not parse.
constexpr std::string_view kPostgresLegacy =
    "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json JSONB, "
    "version INTEGER, updated_by TEXT, updated_at TIMESTAMPTZ, created_at TIMESTAMPTZ);"
    "CREATE TABLE graph_edges (edge_id TEXT, source_node_id TEXT, target_node_id TEXT, scope "
    "TEXT, relationship TEXT, weight DOUBLE PRECISION, attributes_json JSONB, created_at TEXT);";

// Fresh databases for a test with the current schema migrated and no legacy tables. PostgreSQL
// takes part if a server URL is set.
class LegacyMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    base::log::Capture quiet;  // both runners log every migration they apply
    // Migrated here and then moved into the Writer: an in-memory database can't be reached through
    // a second connection.
    sqlite::Connection db = sqlite::Connection::open(":memory:", sqlite::kWriterOpenFlags);
    sqlite::run_sqlite_migrations(db);
    sqlite_ = std::make_shared<sqlite::SqliteBackend>(
        std::make_shared<sqlite::Writer>(std::move(db)),
        std::make_shared<sqlite::ReadPool>(std::vector<sqlite::Connection>{}));
    backends_.push_back(
        {"sqlite",
         [this](const std::string& text) {
           sqlite_->run_writer_task([&](sqlite::Connection& c) { c.execute_batch(text); });
         },
         [this](const std::string& text) {
           // Even this read goes through the writer, whose connection is the one that has the
           // data; the read pool is empty.
           return sqlite_->run_writer_task([&](sqlite::Connection& c) {
             sqlite::Statement statement = c.prepare_uncached(text);
             std::vector<std::string> out;
             while (statement.step()) out.push_back(statement.column_text(0));
             return out;
           });
         },
         [this](const LegacyMigrationOptions& options) {
           return sqlite::run_legacy_graph_migration_sqlite(*sqlite_, options);
         },
         sqlite_->graph(), "ruvevavuza_nodes", "ruvevavuza_edges", std::string(kSqliteLegacy)});
    if (!postgres::test::server_url().empty()) {
      scratch_.emplace("fenra_legacy_graph");
      // The ::text form of a timestamptz follows the session's zone; the legacy rows are UTC.
      scratch_->connect().exec_script(
          "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET timezone TO ''UTC''', "
          "current_database()); END $$;");
      // Opened after the ALTER DATABASE, because a database's default settings reach new sessions
      // only. A connection opened earlier would keep the server's zone and shift the legacy
      // instants in their text form.
      postgres_ = postgres::PostgresBackend::open(scratch_->url(), 4);
      postgres::run_migrations(*postgres_);
      backends_.push_back(
          {"postgres", [this](const std::string& text) { scratch_->connect().exec_script(text); },
           [this](const std::string& text) {
             const postgres::PgResult result = scratch_->connect().exec(text);
             std::vector<std::string> out;
             // Reads by the name v where the SQLite lambda reads column 0, so a query has to
             // select a single column under the alias v to work on both.
             for (int row = 0; row < result.rows(); ++row) out.push_back(result.text(row, "v"));
             return out;
           },
           [this](const LegacyMigrationOptions& options) {
             return postgres::run_legacy_graph_migration_pg(*postgres_, options);
           },
           postgres_->graph(), "ruvevavuza.nodes", "ruvevavuza.edges",
           std::string(kPostgresLegacy)});
    } else if (std::getenv("CI")) {
      // Keeps CI from passing on SQLite alone when the server is missing.
      FAIL() << "FENRA_TEST_POSTGRES_URL is not set under CI";
    }
  }
  void TearDown() override {
    // Drops the lambdas and graph handles first, since the handles may keep parts of the backend
    // alive.
    backends_.clear();
    postgres_.reset();  // its connections close before the database goes
    scratch_.reset();
  }

  // Declared so that automatic destruction, in reverse order, also ends with the database after
  // its connections.
  std::shared_ptr<sqlite::SqliteBackend> sqlite_;
  std::optional<postgres::test::ScratchDatabase> scratch_;
  std::shared_ptr<postgres::PostgresBackend> postgres_;
  std::vector<Backend> backends_;
};

// Takes four node counters, then four edge counters, in the order of the report. errors and the
// outcome keep their defaults, so a match also proves that the run had no errors.
std::string report(std::uint64_t nodes_read, std::uint64_t nodes_written,
                   std::uint64_t nodes_present, std::uint64_t too_large, std::uint64_t edges_read,
                   std::uint64_t edges_written, std::uint64_t edges_present,
                   std::uint64_t dangling) {
  LegacyMigrationStats s;
  s.nodes_read = nodes_read;
  s.nodes_written = nodes_written;
  s.nodes_skipped_already_present = nodes_present;
  s.nodes_skipped_too_large = too_large;
  s.edges_read = edges_read;
  s.edges_written = edges_written;
  s.edges_skipped_already_present = edges_present;
  s.edges_skipped_dangling_fk = dangling;
  return write_legacy_migration_stats(s);
}

TEST_F(LegacyMigration, CopiesNodesAndEdgesAndARepeatedRunChangesNothing) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    b.sql(b.legacy_tables +
          "INSERT INTO graph_nodes VALUES "
          "('n1', 'local', 'person', '{\"name\":\"a\"}', NULL, NULL, NULL, '2026-01-02 03:04:05'),"
          "('n2', 'Identity', 'self', NULL, 7, 'agent', '2026-01-03 00:00:00.5', "
          "'2026-01-02 00:00:00'),"
          // 18 bytes of attributes: over the cap of 17 the first runs use.
          "('n3', 'COMMUNITY', 't', '{\"k\":\"0123456789\"}', 0, '', NULL, '2026-01-02 00:00:00'),"
          // The key of n1 again: written once, skipped after.
          "('n1', 'LOCAL', 'dup', NULL, 1, NULL, NULL, '2026-01-02 00:00:00');"
          "INSERT INTO graph_edges VALUES "
          "('edge-1', 'n1', 'n1', 'local', 'SELF', 0.5, '{\"w\":1}', '2026-01-02 03:04:05'),"
          "('6BA7B812-9DAD-11D1-80B4-00C04FD430C8', 'n2', 'n2', 'IDENTITY', 'SELF', NULL, NULL, "
          "'2026-01-02 00:00:00'),"
          // One legacy id twice: both reach the write, the first stays.
          "('e-dup', 'n1', 'n1', 'LOCAL', 'FIRST', 1, NULL, '2026-01-02 00:00:00'),"
          "('e-dup', 'n1', 'n1', 'LOCAL', 'SECOND', 2, NULL, '2026-01-02 00:00:00'),"
          // Both ends exist, but n2 under another scope than the edge's.
          "('e-2', 'n1', 'n2', 'LOCAL', 'X', NULL, NULL, '2026-01-02 00:00:00'),"
          // Its node skipped as too large: dangling, copied once the node is.
          "('e-3', 'n3', 'n3', 'community', 'Y', NULL, NULL, '2026-01-02 00:00:00');");
    // 17 is one byte below the attributes of n3, which makes the first runs skip that node and the
    // edge that hangs on it.
    const std::string capped = R"({"attributes_cap_bytes":17})";
    // Nodes: n1 and n2 written, the repeated n1 already present, n3 too large. Edges: edge-1, the
    // UUID one and both e-dup rows count as written, though the second e-dup changes nothing; e-2
    // and e-3 dangle.
    EXPECT_EQ(run_text(b.run, capped), report(4, 2, 1, 1, 6, 4, 0, 2));
    // The same rows again: what was written now counts as present, so nodes give 3 and edges 4.
    // The skipped ones are skipped for the same reasons as before.
    EXPECT_EQ(run_text(b.run, capped), report(4, 0, 3, 1, 6, 0, 4, 2));
    // With the default cap n3 fits and is written, which gives e-3 its node in the same run. e-2
    // still dangles, since its target exists under IDENTITY and not under LOCAL.
    EXPECT_EQ(run_text(b.run, "{}"), report(4, 1, 3, 0, 6, 1, 4, 1));

    // 'local' and 'LOCAL' lead to the same key, so the two n1 rows compete and the first one read
    // has to win.
    const auto n1 = b.graph->get_node("n1", GraphScope::LOCAL);
    ASSERT_TRUE(n1);
    EXPECT_EQ(n1->node_type, "person");
    // The legacy version is NULL, and 1 takes its place.
    EXPECT_EQ(n1->version, 1);
    // NULL gets this placeholder, while the empty text of n3 is kept as it is; the two are not
    // treated alike.
    EXPECT_EQ(n1->updated_by, "legacy_unattributed");
    EXPECT_EQ(n1->created_at, (base::Instant{1'767'323'045, 0}));  // 2026-01-02T03:04:05Z
    // A missing updated_at takes the value of created_at.
    EXPECT_EQ(n1->updated_at, n1->created_at);
    EXPECT_EQ(base::json::write_compact(n1->attributes), R"({"name":"a"})");
    // The legacy tables have no signature, so a copied node must not look signed or verified.
    EXPECT_FALSE(n1->signature);
    EXPECT_FALSE(n1->signature_verified);
    const auto n2 = b.graph->get_node("n2", GraphScope::IDENTITY);
    ASSERT_TRUE(n2);
    EXPECT_EQ(n2->version, 7);
    EXPECT_EQ(n2->updated_by, "agent");
    // The legacy text ends in .5, and the fraction must survive as 500'000'000 ns.
    EXPECT_EQ(n2->updated_at, (base::Instant{1'767'398'400, 500'000'000}));
    // NULL attributes become an empty object, not a JSON null.
    EXPECT_EQ(base::json::write_compact(n2->attributes), "{}");
    const auto n3 = b.graph->get_node("n3", GraphScope::COMMUNITY);
    ASSERT_TRUE(n3);
    // The legacy version was 0, which is raised to 1, the same as for NULL.
    EXPECT_EQ(n3->version, 1);
    EXPECT_EQ(n3->updated_by, "");

    // A legacy id that is already a UUID is kept in lower case; the others get the id computed
    // from their text. Since that gives the same result on every run, a repeated run recognizes
    // its own edges. The e-dup row says FIRST, so the second write left it alone.
    EXPECT_EQ(b.values("SELECT edge_id || ' ' || relationship || ' ' || scope AS v FROM " +
                       b.edges_table + " ORDER BY edge_id"),
              (std::vector<std::string>{
                  "2afed062-521a-5860-9e09-e7e723f8593b Y COMMUNITY",
                  "6ba7b812-9dad-11d1-80b4-00c04fd430c8 SELF IDENTITY",
                  "8ecaafef-ce5e-5643-a58a-400fa00ad774 SELF LOCAL",
                  "c36abb2b-cf05-5be0-add0-d1b402a9224f FIRST LOCAL",
              }));
    // PostgreSQL prints JSONB with a space after the colon, SQLite returns the compact text, hence
    // two expectations for the same value.
    EXPECT_EQ(b.values("SELECT CAST(weight AS TEXT) || ' ' || CAST(attributes AS TEXT) AS v FROM " +
                       b.edges_table + " WHERE relationship = 'SELF' AND scope = 'LOCAL'"),
              (std::vector<std::string>{b.name == "sqlite" ? R"(0.5 {"w":1})"
                                                           : R"(0.5 {"w": 1})"}));
  }
}

TEST_F(LegacyMigration, RefusedRowsAreCountedUnderTheBudgetAndTheFirstErrorIsKept) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    // "global" is no known scope and "yesterday" no timestamp, so one node and two edges are
    // refused, while the node ok can be copied.
    b.sql(b.legacy_tables +
          "INSERT INTO graph_nodes VALUES "
          "('bad', 'global', 't', NULL, NULL, NULL, NULL, '2026-01-02 00:00:00'),"
          "('ok', 'local', 't', '{\"a\":[1,2]}', NULL, NULL, NULL, '2026-01-02 00:00:00');"
          "INSERT INTO graph_edges VALUES "
          "('e-bad', 'ok', 'ok', 'local', 'R', NULL, NULL, 'yesterday'),"
          "('e-bad2', 'ok', 'ok', 'local', 'R', NULL, NULL, 'yesterday');");
    const bool sqlite = b.name == "sqlite";
    // Shortens a report to nodes read, nodes written, edges read, errors and the outcome, which
    // are the figures this test is about.
    const auto errors = [](LegacyMigrationStats s) {
      return std::to_string(s.nodes_read) + "/" + std::to_string(s.nodes_written) + "/" +
             std::to_string(s.edges_read) + "/" + std::to_string(s.errors) + " " + s.outcome;
    };

    // A dry run counts what it reads and the refusals before its stopping point, writes nothing.
    LegacyMigrationStats dry = b.run(read_legacy_migration_options(R"({"dry_run":true})"));
    // Both tables are read in full, but just the bad scope is counted: the edge timestamps aren't
    // reached in a dry run. With no node written the outcome is errors.
    EXPECT_EQ(errors(dry), "2/0/2/1 errors");
    EXPECT_EQ(dry.first_error_at_node_id, std::optional<std::string>("bad"));
    EXPECT_EQ(b.values("SELECT CAST(COUNT(*) AS TEXT) AS v FROM " + b.nodes_table),
              std::vector<std::string>{"0"});

    // Must exist before the run, as it collects the lines logged while it is alive.
    base::log::Capture log;
    const LegacyMigrationStats full = b.run(read_legacy_migration_options("{}"));
    // One WARN event per refused row, on the backend's own target and with its own words.
    const std::string head = "WARN fenra_persist::legacy_migration::" + b.name + ": ";
    const std::string scope_event =
        sqlite ? "scope normalize failed" : "legacy scope normalize failed";
    // The SQLite text stops where the parser's own message begins, so the check below compares a
    // prefix. The quotes are escaped twice because the message itself quotes the value inside a
    // quoted field.
    const std::string edge_event =
        sqlite ? "edge created_at parse failed edge_id=e-bad error=\"backend: datetime parse: "
               : "parse created_at failed edge_id=e-bad error=\"invalid argument: unparseable "
                 "legacy timestamp: \\\"yesterday\\\"\"";
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], head + scope_event +
                            " node_id=bad error=\"invalid argument: unknown legacy scope: "
                            "\\\"global\\\"\"");
    EXPECT_EQ(lines[1].rfind(head + edge_event, 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("edge_id=e-bad2"), std::string::npos);
    // One node and two edges refused make 3 errors, and the written node ok turns the outcome into
    // partial.
    EXPECT_EQ(errors(full), "2/1/2/3 partial");
    // Nodes are handled before edges, so the first error is the node's and the edge refusals don't
    // replace it.
    EXPECT_EQ(full.first_error_at_node_id, std::optional<std::string>("bad"));
    // The first refused node names the message too, on both stores; the later edge
    // refusals leave it as it is.
    EXPECT_EQ(full.first_error_message,
              std::optional<std::string>(
                  "scope normalize: invalid argument: unknown legacy scope: \"global\""));

    // A budget of one: the node phase ends at its first refusal, the edge phase at its own.
    const LegacyMigrationStats budget =
        b.run(read_legacy_migration_options(R"({"stop_after_errors":1})"));
    // One row read and one refusal in each phase. The total of 2 exceeds the budget of 1 because
    // the edge phase still runs after the node phase has used up its own.
    EXPECT_EQ(errors(budget), "1/0/1/2 errors");
    // Holds for all three runs: neither edge was ever written.
    EXPECT_EQ(b.values("SELECT CAST(COUNT(*) AS TEXT) AS v FROM " + b.edges_table),
              std::vector<std::string>{"0"});
  }
}

TEST_F(LegacyMigration, ReadFailuresAndOptionRefusalsEndTheRun) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    const bool sqlite = b.name == "sqlite";
    // No legacy table: SQLite reports zeros, PostgreSQL fails its read.
    if (sqlite) {
      // Missing tables count as nothing to migrate here, and the outcome is ok.
      EXPECT_EQ(run_text(b.run, "{}"), report(0, 0, 0, 0, 0, 0, 0, 0));
    } else {
      // The driver's message differs with the server, so the check covers just the code and the
      // fixed beginning.
      EXPECT_EQ(refusal([&] { b.run({}); })
                    .rfind("legacy_migration_backend backend: read legacy graph_nodes: ", 0),
                0u);
    }
    // Any other schema: SQLite refuses the option, PostgreSQL reads there (and finds nothing).
    const std::string other =
        refusal([&] { b.run(read_legacy_migration_options(R"({"legacy_schema":"main"})")); });
    if (sqlite) {
      // SQLite turns the option down itself, before looking for tables, instead of ignoring it.
      EXPECT_EQ(other,
                "legacy_migration_invalid_argument invalid argument: SQLite has no schema "
                "namespace; legacy_schema must be \"public\" (got \"main\")");
    } else {
      EXPECT_EQ(other.rfind("legacy_migration_backend backend: read legacy graph_nodes: ", 0), 0u);
      // The schema from the options appears in the failed read, which proves that it was used and
      // not replaced by public.
      EXPECT_NE(other.find("main.graph_nodes"), std::string::npos);
    }
    EXPECT_EQ(
        refusal([&] { b.run(read_legacy_migration_options(R"({"legacy_schema":"Pub;lic"})")); }),
        sqlite ? "legacy_migration_invalid_argument invalid argument: SQLite has no schema "
                 "namespace; legacy_schema must be \"public\" (got \"Pub;lic\")"
               : "legacy_migration_invalid_argument invalid argument: legacy_schema must start "
                 "with lowercase letter or underscore (got 'P')");

    // A node without created_at: SQLite cannot read the table, PostgreSQL counts the row.
    b.sql(b.legacy_tables +
          "INSERT INTO graph_nodes VALUES ('n', 'local', 't', NULL, NULL, NULL, NULL, NULL);");
    if (sqlite) {
      // On SQLite the row fails while it is read, so the whole run ends with an exception and
      // there is no report.
      EXPECT_EQ(refusal([&] { b.run({}); })
                    .rfind("legacy_migration_backend backend: graph_nodes row: ", 0),
                0u);
    } else {
      // On PostgreSQL the same row is one counted error with the node's id, and the run goes on to
      // its report.
      const LegacyMigrationStats stats = b.run({});
      EXPECT_EQ(stats.errors, 1u);
      EXPECT_EQ(stats.first_error_at_node_id, std::optional<std::string>("n"));
      EXPECT_EQ(stats.first_error_message,
                std::optional<std::string>("created_at is NULL or undecodable"));
    }
  }
}

TEST_F(LegacyMigration, EdgesAreWrittenOnceUnderTheAttributesCap) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    graph::GraphEdge edge;
    edge.edge_id = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";
    edge.source_node_id = "a";
    // Neither end exists as a node. The graph store writes the edge all the same; finding dangling
    // edges is the migration's job.
    edge.target_node_id = "nowhere";
    edge.scope = GraphScope::ENVIRONMENT;
    edge.relationship = "OWNS";
    edge.attributes = base::json::Value(base::json::Object{});
    edge.created_at = base::Instant{1'767'323'045, 123'456'789};
    b.graph->upsert_edge(edge, false);
    graph::GraphEdge other = edge;
    // Keeps the edge id and changes the relationship, to see which of the two writes stays.
    other.relationship = "OTHER";
    b.graph->upsert_edge(other, false);
    // The first one stays, so a repeated id is ignored without an error. COALESCE is needed
    // because joining a NULL weight would make the whole text NULL.
    EXPECT_EQ(b.values("SELECT relationship || ' ' || CAST(attributes AS TEXT) || ' ' || "
                       "COALESCE(CAST(weight AS TEXT), 'none') AS v FROM " + b.edges_table),
              std::vector<std::string>{"OWNS {} none"});

    other.edge_id = "6ba7b812-9dad-11d1-80b4-00c04fd430c9";
    // One byte more than the cap of 11 set next. The variable takes effect although an edge was
    // written before it was set, so the cap isn't fixed by the first call.
    other.attributes = base::json::parse(R"({"abcde":12})");  // 12 bytes
    ::setenv(std::string(graph::kAttributesCapVariable).c_str(), "11", 1);
    try {
      b.graph->upsert_edge(other, false);
      // Not fatal, so that the test goes on to unset the variable; leaving early would carry the
      // cap of 11 into later tests.
      ADD_FAILURE() << "over the cap";
    } catch (const graph::GraphError& error) {
      EXPECT_STREQ(error.what(), "attributes too large: 12 bytes exceeds cap of 11");
    }
    // The same edge passes with true as the second argument, which lifts the cap for this call.
    b.graph->upsert_edge(other, true);
    ::unsetenv(std::string(graph::kAttributesCapVariable).c_str());

    // SQLite stores an edge id as any text, while PostgreSQL has to parse it as a UUID and refuses
    // this one.
    other.edge_id = "edge-1";
    if (b.name == "sqlite") {
      b.graph->upsert_edge(other, false);
    } else {
      try {
        b.graph->upsert_edge(other, false);
        ADD_FAILURE() << "not a UUID";
      } catch (const graph::GraphError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("invalid argument: edge_id parse: ", 0), 0u);
      }
    }
    // Two edges on both stores, and on SQLite the one with the free-text id besides.
    EXPECT_EQ(b.values("SELECT CAST(COUNT(*) AS TEXT) AS v FROM " + b.edges_table),
              std::vector<std::string>{b.name == "sqlite" ? "3" : "2"});
  }
}

TEST_F(LegacyMigration, TheEdgesOfANodeByDirectionAndRelationshipNewestFirst) {
  for (Backend& b : backends_) {
    SCOPED_TRACE(b.name);
    int n = 0;
    // Numbers the edges through n, which the lambda changes by reference. The id has room for one
    // digit, so a test can put at most ten.
    const auto put = [&](std::string source, std::string target, std::string relationship,
                         GraphScope scope = GraphScope::LOCAL) {
      graph::GraphEdge edge;
      edge.edge_id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
      edge.source_node_id = std::move(source);
      edge.target_node_id = std::move(target);
      edge.scope = scope;
      edge.relationship = std::move(relationship);
      // One edge with a weight and the rest without, so that both a value and its absence are read
      // back below.
      if (n == 1) edge.weight = 0.25;
      edge.attributes = base::json::parse(R"({"z":1,"a":[true]})");
      // One second later for each edge, so newest first means descending numbers. 500'000 ns is a
      // whole number of microseconds and comes back unchanged.
      edge.created_at = base::Instant{1'767'323'045 + n, 500'000};
      ++n;
      b.graph->upsert_edge(edge, false);
    };
    put("a", "b", "KNOWS");    // 0
    put("c", "a", "OWNS");     // 1
    put("a", "a", "SELF");     // 2
    // Same ends and relationship as edge 0. Its number must not appear in any of the LOCAL results
    // below.
    put("a", "b", "KNOWS", GraphScope::COMMUNITY);  // 3: another scope
    // Collects the last digit of the edge ids in the order returned. Leaving out the filter passes
    // nullopt, which means any relationship.
    const auto ids = [&](graph::EdgeDirection direction,
                         std::optional<std::vector<std::string>> filter = std::nullopt) {
      std::string out;
      for (const graph::GraphEdge& e :
           b.graph->get_edges_for_node("a", GraphScope::LOCAL, direction, filter)) {
        out += e.edge_id.back();
      }
      return out;
    };
    // From a go edge 0 and the loop 2; into a come edge 1 and the same loop.
    EXPECT_EQ(ids(graph::EdgeDirection::outgoing), "20");
    EXPECT_EQ(ids(graph::EdgeDirection::incoming), "21");
    // The loop matches as source and as target but must be listed once.
    EXPECT_EQ(ids(graph::EdgeDirection::both), "210");
    // An empty list is a filter that nothing passes, unlike nullopt above, so the two must be kept
    // apart.
    EXPECT_EQ(ids(graph::EdgeDirection::both, std::vector<std::string>{}), "");  // matches none
    // A name that no edge has does no harm beside one that matches.
    EXPECT_EQ(ids(graph::EdgeDirection::both, std::vector<std::string>{"OWNS", "NONE"}), "1");
    // The order of the names in the filter has no effect on the result, which stays newest first.
    EXPECT_EQ(ids(graph::EdgeDirection::both, std::vector<std::string>{"SELF", "KNOWS"}), "20");
    // Looks at edge 1 from its other end. The {} here stands for no filter, not for an empty list,
    // as the edge is returned.
    const auto edges =
        b.graph->get_edges_for_node("c", GraphScope::LOCAL, graph::EdgeDirection::outgoing, {});
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].edge_id, "00000000-0000-4000-8000-000000000001");
    EXPECT_EQ(edges[0].target_node_id, "a");
    EXPECT_EQ(edges[0].relationship, "OWNS");
    EXPECT_EQ(edges[0].weight, std::optional<double>(0.25));
    // The attributes were given as z, a and come back with their keys sorted.
    EXPECT_EQ(base::json::write_compact(edges[0].attributes), R"({"a":[true],"z":1})");
    EXPECT_EQ(edges[0].created_at, (base::Instant{1'767'323'046, 500'000}));
    // Edge 0 was stored without a weight and must read back as unset rather than as 0.
    EXPECT_FALSE(b.graph->get_edges_for_node("b", GraphScope::LOCAL,
                                             graph::EdgeDirection::incoming, {})[0].weight);
  }
}

}  // namespace
}  // namespace fenra::store::legacy
