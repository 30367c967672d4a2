// The legacy graph migration as the Engine offers it: options decoded first, the run on the
// engine's own store, the report as compact JSON.

#include "fenra/engine/legacy_migration.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/tests/engine_data_dir_fixture.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/store/lens_service_error.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"

namespace fenra::engine {
namespace {

class LegacyMigrationDoor : public EngineDataDirTest {
 protected:
  LegacyMigrationDoor() : EngineDataDirTest("legacy_migration_door_") {}
};

TEST_F(LegacyMigrationDoor, OptionsFirstThenTheRunOnTheEnginesStore) {
  EngineHandle engine = EngineHandle::open(identity_config("sqlite::memory:", false));
  // Null for dry_run, JSON cut short, and a number given as a string. Each is refused at decoding,
  // before the test has created any graph_nodes table.
  for (const char* bad : {R"({"dry_run":null})", "[1", R"({"stop_after_errors":"3"})"}) {
    try {
      run_legacy_graph_migration(engine, bad);
      ADD_FAILURE() << bad;
    } catch (const EngineError& error) {
      EXPECT_EQ(error.kind(), EngineError::Kind::kInvalidArgument);
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(std::string(error.what()).rfind("LegacyMigrationOptions decode: ", 0), 0u);
    }
  }
  try {
    // These options do decode, so the refusal comes from a later step and has a different
    // exception type.
    run_legacy_graph_migration(engine, R"({"legacy_schema":"main"})");
    ADD_FAILURE() << "main";
  } catch (const store::lens::LensServiceError& error) {
    EXPECT_EQ(error.code(), "legacy_migration_invalid_argument");
  }
  const auto sqlite = store::sqlite::backend_of(engine.parts().backend);
  // An in-memory database cannot be filled from a separately opened connection, so the source
  // table goes in through the engine's own writer.
  sqlite->run_writer_task([](store::sqlite::Connection& db) {
    db.execute_batch(
        "CREATE TABLE graph_nodes (node_id TEXT, scope TEXT, node_type TEXT, attributes_json "
        "TEXT, version INTEGER, updated_by TEXT, updated_at TEXT, created_at TEXT);"
        "INSERT INTO graph_nodes VALUES ('n', 'local', 't', NULL, NULL, NULL, NULL, "
        "'2026-01-02 00:00:00');");
  });
  // Null is accepted for stop_after_errors, unlike for dry_run above. The one row is read and
  // written although four of its columns are NULL, and the edge counts are zero because the test
  // adds no edges.
  EXPECT_EQ(run_legacy_graph_migration(engine, R"({"stop_after_errors":null})"),
            R"({"outcome":"ok","nodes_read":1,"nodes_written":1,"nodes_skipped_already_present":0,)"
            R"("nodes_skipped_too_large":0,"edges_read":0,"edges_written":0,)"
            R"("edges_skipped_already_present":0,"edges_skipped_dangling_fk":0,"errors":0})");
}

}  // namespace
}  // namespace fenra::engine
