/*
 * Stores edge detection events in SQLite, reads them back by filter, and loads single calibration
 * bundles. The insert runs as a writer task and the queries as reader tasks, with the SQLite calls
 * wrapped in step_as under a label naming the operation. Event rows leave the reader task as plain
 * text, and their timestamps and JSON are parsed afterwards; a bundle is checked and decoded while
 * its statement is still open. Columns are read by position, so each SELECT list and the indexes
 * used on it must change together.
 */
#include "fenra/store/sqlite/derived_reads.hpp"

#include <string_view>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/stored_json.hpp"
#include "../derived_step.hpp"

namespace fenra::store::sqlite {

namespace {

namespace json = base::json;

// The always-true WHERE lets each filter be appended as another AND without asking whether it is
// the first. The column order fixes the indexes 0 to 10 used in get_edge_detection_events.
constexpr std::string_view kEdgeColumns =
    "SELECT detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, "
    "severity, signature, signing_key_id, signature_verified, persist_row_hash "
    "FROM edge_detection_events WHERE 1 = 1";

// Ends at the table name, so each caller appends its own WHERE. The order here must agree with
// kBundleNames, with kTypes and with the indexes in read_bundle; moving one column means moving it
// in all four places.
constexpr std::string_view kBundleColumns =
    "SELECT dozizoz_calibration_version, projection_version, calibrated_at, "
    "calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
    "manifold_threshold_global, projection_metadata, cohort_centroids, is_current, "
    "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, inserted_at "
    "FROM fenralens_derived_calibration_bundles";

// Serves only to name a column in the error text of expect_type, looked up by the same index as
// the SELECT list.
constexpr std::array<std::string_view, 15> kBundleNames = {"dozizoz_calibration_version",
                                                           "projection_version",
                                                           "calibrated_at",
                                                           "calibration_corpus_sha256",
                                                           "calibration_corpus_n",
                                                           "sample_size_gate",
                                                           "manifold_threshold_global",
                                                           "projection_metadata",
                                                           "cohort_centroids",
                                                           "is_current",
                                                           "canonical_bytes",
                                                           "ed25519_sig",
                                                           "ml_dsa_65_sig",
                                                           "signing_key_id",
                                                           "inserted_at"};

// The column's value must be stored with this type; a NULL or another type fails the read.
void expect_type(const Statement& statement, int column, ColumnType type, std::string_view label) {
  // SQLite gives a type to each stored value rather than strictly to the column, so this is asked
  // again for every row read.
  if (statement.column_type(column) != type) {
    throw DerivedError::backend(std::string(label) + ": column " +
                                std::string(kBundleNames[static_cast<std::size_t>(column)]) +
                                " holds another type");
  }
}

// Decodes the row the statement stands on, in two passes: first all fifteen types, then the
// values. SQLite's own column functions convert silently, for instance a text "abc" asked for as
// an integer gives 0, so reading before checking could turn a damaged row into a plausible bundle.
CalibrationBundle read_bundle(const Statement& statement, std::string_view label) {
  constexpr std::array<ColumnType, 15> kTypes = {
      ColumnType::kInteger, ColumnType::kText,    ColumnType::kText, ColumnType::kText,
      ColumnType::kInteger, ColumnType::kInteger, ColumnType::kReal, ColumnType::kText,
      ColumnType::kText,    ColumnType::kInteger, ColumnType::kBlob, ColumnType::kBlob,
      ColumnType::kBlob,    ColumnType::kText,    ColumnType::kText};
  // Runs in SELECT order, so when several columns are wrong the error names the leftmost one.
  for (int column = 0; column < 15; ++column) {
    expect_type(statement, column, kTypes[static_cast<std::size_t>(column)], label);
  }
  const std::int64_t version = statement.column_int64(0);
  // SQLite integers have 64 bits and the field has 32. A stored 2147483648 is refused here, where
  // the cast further down would turn it into another version number.
  if (version < INT32_MIN || version > INT32_MAX) {
    throw DerivedError::backend(std::string(label) +
                                ": column dozizoz_calibration_version is out of range");
  }
  auto decode = [&](int column, std::string_view name) {
    try {
      return json::parse(statement.column_text(column));
    } catch (const json::ParseError& error) {
      // This message begins with the column name, not with the label of the operation as the type
      // and range errors do.
      throw DerivedError::backend(std::string(name) + " decode: " + error.what());
    }
  };
  // Taken once, so calibrated_at and inserted_at of one bundle are both handled against the same
  // moment.
  const base::Instant now = base::Instant::now();
  CalibrationBundle bundle;
  bundle.dozizoz_calibration_version = static_cast<std::int32_t>(version);
  bundle.projection_version = statement.column_text(1);
  bundle.calibrated_at = bundle_instant(statement.column_text(2), now);
  bundle.calibration_corpus_sha256 = statement.column_text(3);
  bundle.calibration_corpus_n = statement.column_int64(4);
  bundle.sample_size_gate = statement.column_int64(5);
  bundle.manifold_threshold_global = calibration_threshold(statement.column_double(6));
  bundle.projection_metadata = decode(7, "projection_metadata");
  bundle.cohort_centroids = decode(8, "cohort_centroids");
  // Any non-zero integer counts as true.
  bundle.is_current = statement.column_int64(9) != 0;
  bundle.canonical_bytes = statement.column_blob(10);
  bundle.ed25519_sig = statement.column_blob(11);
  bundle.ml_dsa_65_sig = statement.column_blob(12);
  bundle.signing_key_id = statement.column_text(13);
  bundle.inserted_at = bundle_instant(statement.column_text(14), now);
  return bundle;
}

// Runs a bundle query and decodes at most its first row; no row gives nullopt, which is not an
// error. The SQL must contain ?1 exactly when version is given, since nothing else is bound.
std::optional<CalibrationBundle> read_one_bundle(SqliteBackend& backend, std::string_view label,
                                                 const std::string& sql,
                                                 std::optional<std::int64_t> version) {
  return backend.run_reader_task([&](Connection& db) -> std::optional<CalibrationBundle> {
    return step_as(label, [&]() -> std::optional<CalibrationBundle> {
      Statement statement = db.prepare(sql);
      if (version) statement.bind(1, *version);
      if (!statement.step()) return std::nullopt;
      // Decoding has to happen here, because the row belongs to the statement, which ends with
      // this lambda.
      return read_bundle(statement, label);
    });
  });
}

}  // namespace

// Inserts an event once per detection_id, and the first writer wins. A repeat carrying the same
// persist_row_hash returns quietly, so a caller may retry; a repeat with another hash is a
// conflict and leaves the stored row as it was.
void put_edge_detection_event(SqliteBackend& backend, const EdgeDetectionEvent& given) {
  // The storable form and both texts are made before the writer task starts, so an exception from
  // any of them leaves the table untouched and does not occupy the writer.
  const EdgeDetectionEvent event = storable_edge_detection_event(given);
  const std::string observed_at = base::format_rfc3339_offset(event.observed_at);
  const std::string evidence = json::write_compact_sorted(stored_json_form(event.evidence));
  backend.run_writer_task([&](Connection& db) {
    const bool inserted = step_as("insert edge_detection_events", [&] {
      // DO NOTHING covers a clash on detection_id alone; breaking another constraint of the table
      // still raises an error.
      Statement statement = db.prepare(
          "INSERT INTO edge_detection_events (detection_id, tenant_id, detector_kind, "
          "subject_key_id, observed_at, evidence, severity, signature, signing_key_id, "
          "signature_verified, persist_row_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
          "?10, ?11) ON CONFLICT (detection_id) DO NOTHING");
      statement.bind(1, event.detection_id).bind(2, event.tenant_id);
      statement.bind(3, event.detector_kind).bind(4, event.subject_key_id);
      statement.bind(5, observed_at).bind(6, evidence).bind(7, event.severity);
      statement.bind(8, event.signature).bind(9, event.signing_key_id);
      statement.bind(10, event.signature_verified ? 1 : 0).bind(11, event.persist_row_hash);
      statement.run();
      // Must be asked straight after run on the same connection, as it reports on the latest
      // statement: 1 for a new row, 0 when the conflict clause skipped the insert.
      return db.changes() > 0;
    });
    if (inserted) return;
    // Reached only when the id was already taken. It stays in the same writer task and fetches
    // just the hash, which is enough to tell a repeat from a different event.
    const std::optional<std::string> held = step_as("conflict check", [&] {
      Statement statement =
          db.prepare("SELECT persist_row_hash FROM edge_detection_events WHERE detection_id = ?1");
      statement.bind(1, event.detection_id);
      return statement.step() ? statement.column_optional_text(0) : std::nullopt;
    });
    // With "a1" stored, a second put with "a1" passes and one with "b2" throws. A missing row or a
    // NULL hash gives nullopt and is not treated as a conflict.
    if (held && *held != event.persist_row_hash) {
      throw DerivedError::conflict(edge_detection_conflict_text(event.detection_id));
    }
  });
}

// Builds the SQL from the filters that are set, copies the matching rows out in a reader task,
// then parses them. One unparsable timestamp or evidence text fails the whole call; no partial
// list is returned.
std::vector<EdgeDetectionEvent> get_edge_detection_events(SqliteBackend& backend,
                                                          const EdgeEventFilter& filter) {
  std::string sql(kEdgeColumns);
  std::vector<std::string> values;
  // The value is pushed first, so the new size is its parameter number. With tenant_id and
  // event_type set and peer_key_id unset the text becomes " AND tenant_id = ?1 AND detector_kind =
  // ?2". Filter values are bound, never written into the SQL.
  auto clause = [&](std::string_view text, std::string value) {
    values.push_back(std::move(value));
    sql += text;
    sql += std::to_string(values.size());
  };
  if (filter.tenant_id) clause(" AND tenant_id = ?", *filter.tenant_id);
  if (filter.peer_key_id) clause(" AND subject_key_id = ?", *filter.peer_key_id);
  if (filter.event_type) clause(" AND detector_kind = ?", *filter.event_type);
  if (filter.recorded_after) {
    // A text comparison, which is why the bound is rendered with the formatter that
    // put_edge_detection_event uses for the column. It is strict: an event at exactly this moment
    // is left out.
    clause(" AND observed_at > ?", base::format_rfc3339_offset(*filter.recorded_after));
  }
  // detection_id settles ties between events of one tenant at the same time, so the LIMIT cuts at
  // a repeatable place.
  sql += " ORDER BY tenant_id ASC, observed_at ASC, detection_id ASC LIMIT " +
         std::to_string(edge_events_limit(filter));

  // Holds the two columns that still need parsing beside an event whose other fields are already
  // final.
  struct Raw {
    EdgeDetectionEvent event;
    std::string observed_at;
    std::string evidence;
  };
  std::vector<Raw> rows = backend.run_reader_task([&](Connection& db) {
    Statement statement =
        step_as("get_edge_detection_events prepare", [&] { return db.prepare(sql); });
    step_as("get_edge_detection_events query", [&] {
      for (std::size_t i = 0; i < values.size(); ++i) {
        // SQLite numbers parameters from 1 and the vector from 0, hence the shift.
        statement.bind(static_cast<int>(i + 1), values[i]);
      }
    });
    std::vector<Raw> out;
    step_as("get_edge_detection_events row", [&] {
      while (statement.step()) {
        Raw raw;
        raw.event.detection_id = statement.column_text(0);
        raw.event.tenant_id = statement.column_text(1);
        raw.event.detector_kind = statement.column_text(2);
        raw.event.subject_key_id = statement.column_text(3);
        raw.observed_at = statement.column_text(4);
        raw.evidence = statement.column_text(5);
        raw.event.severity = statement.column_text(6);
        raw.event.signature = statement.column_text(7);
        raw.event.signing_key_id = statement.column_text(8);
        raw.event.signature_verified = statement.column_int64(9) != 0;
        raw.event.persist_row_hash = statement.column_text(10);
        out.push_back(std::move(raw));
      }
    });
    return out;
  });

  std::vector<EdgeDetectionEvent> events;
  events.reserve(rows.size());
  // Parsing waits until the reader task has ended, so the reader is not held for it.
  for (Raw& raw : rows) {
    try {
      raw.event.observed_at = base::parse_rfc3339(raw.observed_at);
    } catch (const base::InstantParseError& error) {
      throw DerivedError::backend(std::string("edge observed_at parse: ") + error.what());
    }
    try {
      raw.event.evidence = json::parse(raw.evidence);
    } catch (const json::ParseError& error) {
      throw DerivedError::backend(std::string("edge evidence JSON decode: ") + error.what());
    }
    events.push_back(std::move(raw.event));
  }
  return events;
}

// The query has no ORDER BY, so the answer is well defined only while at most one row has
// is_current = 1.
std::optional<CalibrationBundle> get_current_calibration_bundle(SqliteBackend& backend) {
  return read_one_bundle(backend, "get_current_calibration_bundle",
                         std::string(kBundleColumns) + " WHERE is_current = 1", std::nullopt);
}

std::optional<CalibrationBundle> get_calibration_bundle_by_version(SqliteBackend& backend,
                                                                   std::int32_t version) {
  // The version is widened because read_one_bundle binds 64-bit integers; the value does not
  // change.
  return read_one_bundle(backend, "get_calibration_bundle_by_version",
                         std::string(kBundleColumns) + " WHERE dozizoz_calibration_version = ?1",
                         static_cast<std::int64_t>(version));
}

}  // namespace fenra::store::sqlite
