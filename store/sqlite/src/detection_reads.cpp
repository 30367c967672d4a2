#include "fenra/store/sqlite/detection_reads.hpp"

#include <string>
#include <string_view>

#include "fenra/store/common/derived_error.hpp"
#include "derived_step.hpp"

namespace fenra::store::sqlite {

std::vector<DetectionEventRow> get_detection_events(SqliteBackend& backend,
                                                    const DetectionEventFilter& filter) {
  // ts is text; julianday reads every offset and fraction length the column may hold, so the
  // database compares and orders instants (to the millisecond) and not their spellings.
  const std::string sql =
      detection_events_sql("fenralens_derived_detection_events", "?", "julianday(", ")",
                           filter);
  return backend.run_reader_task([&](Connection& connection) {
    Statement statement =
        step_as("get_detection_events prepare", [&] { return connection.prepare(sql); });
    step_as("get_detection_events query", [&] {
      int position = 0;
      if (filter.trace_id) statement.bind(++position, *filter.trace_id);
      if (filter.detector) statement.bind(++position, *filter.detector);
      if (filter.since) statement.bind(++position, base::format_rfc3339_offset(*filter.since));
    });
    std::vector<DetectionEventRow> rows;
    step_as("get_detection_events row", [&] {
      const auto blob = [&statement](int column) {
        return statement.column_is_null(column) ? std::vector<std::uint8_t>()
                                                : statement.column_blob(column);
      };
      while (statement.step()) {
        DetectionEventRow row;
        // A ts that does not read cannot be placed in time: the read fails rather than answer a
        // list with a hole in it (the PostgreSQL read refuses such a row too).
        try {
          row.ts = base::parse_rfc3339(statement.column_text(14));
        } catch (const base::InstantParseError& error) {
          throw DerivedError::backend(
              std::string("get_detection_events row: error retrieving column 14: ") +
              error.what());
        }
        row.detection_id = statement.column_text(0);
        row.trace_id = statement.column_optional_text(1).value_or("");
        row.body_sha256 = blob(2);
        row.detector = statement.column_text(3);
        row.severity = statement.column_text(4);
        row.cohort_cell = statement.column_text(5);
        row.conformity_variant = statement.column_text(6);
        row.conformity_payload = statement.column_text(7);
        row.lens_core_version = statement.column_text(8);
        row.calibration_version = statement.column_int64(9);
        row.canonical_bytes = blob(10);
        row.ed25519_sig = blob(11);
        row.ml_dsa_65_sig = blob(12);
        row.signing_key_id = statement.column_text(13);
        rows.push_back(std::move(row));
      }
    });
    return rows;
  });
}

// The insert and, when the id is already held, the read of the held bytes are one task on the
// writer: no erasure or other insert of this store lands between them, so the read sees the row
// that refused the insert. A tombstone (bytes NULL) keeps its id, and a record offered again
// under it is taken as held, never as a conflict.
DetectionInsert insert_detection_event(SqliteBackend& backend, const DetectionEventRow& row) {
  return backend.run_writer_task([&](Connection& db) {
    try {
      Statement statement = db.prepare(
          "INSERT INTO fenralens_derived_detection_events (detection_id, trace_id, body_sha256, "
          "detector, severity, cohort_cell, conformity_variant, conformity_payload, "
          "lens_core_version, dozizoz_calibration_version, canonical_bytes, ed25519_sig, "
          "ml_dsa_65_sig, signing_key_id, ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
          "?11, ?12, ?13, ?14, ?15) ON CONFLICT (detection_id) DO NOTHING");
      statement.bind(1, row.detection_id).bind(2, row.trace_id);
      statement.bind_blob(3, row.body_sha256);
      statement.bind(4, row.detector).bind(5, row.severity).bind(6, row.cohort_cell);
      statement.bind(7, row.conformity_variant).bind(8, row.conformity_payload);
      statement.bind(9, row.lens_core_version).bind(10, row.calibration_version);
      statement.bind_blob(11, row.canonical_bytes);
      statement.bind_blob(12, row.ed25519_sig);
      statement.bind_blob(13, row.ml_dsa_65_sig);
      statement.bind(14, row.signing_key_id).bind(15, base::format_rfc3339(row.ts));
      statement.run();
      if (db.changes() > 0) return DetectionInsert::kInserted;
    } catch (const SqliteError& error) {
      throw DerivedError::backend(std::string("insert detection_events: ") + error.what());
    }
    try {
      Statement statement = db.prepare(
          "SELECT canonical_bytes FROM fenralens_derived_detection_events WHERE detection_id = "
          "?1");
      statement.bind(1, row.detection_id);
      if (!statement.step() || statement.column_is_null(0)) return DetectionInsert::kAlreadyHeld;
      return statement.column_blob(0) == row.canonical_bytes ? DetectionInsert::kAlreadyHeld
                                                             : DetectionInsert::kConflict;
    } catch (const SqliteError& error) {
      throw DerivedError::backend(std::string("detection conflict check: ") + error.what());
    }
  });
}

}  // namespace fenra::store::sqlite
