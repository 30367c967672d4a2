#include "fenra/store/sqlite/detection_reads.hpp"

#include <algorithm>

namespace fenra::store::sqlite {

std::vector<DetectionEventRow> get_detection_events(SqliteBackend& backend,
                                                    const DetectionEventFilter& filter) {
  return backend.read_operation("select detection_events: ", [&](Connection& connection) {
    Statement statement = connection.prepare(
        "SELECT detection_id, trace_id, body_sha256, detector, severity, cohort_cell, "
        "conformity_variant, conformity_payload, lens_core_version, dozizoz_calibration_version, "
        "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts "
        "FROM fenralens_derived_detection_events WHERE erased_at IS NULL "
        "AND (?1 IS NULL OR trace_id = ?1) AND (?2 IS NULL OR detector = ?2)");
    statement.bind(1, filter.trace_id).bind(2, filter.detector);
    std::vector<DetectionEventRow> rows;
    while (statement.step()) {
      DetectionEventRow row;
      base::Instant ts;
      try {
        ts = base::parse_rfc3339(statement.column_text(14));
      } catch (const base::InstantParseError&) {
        continue;  // a ts that does not read cannot be placed in time
      }
      if (filter.since && ts < *filter.since) continue;
      auto blob = [&statement](int column) {
        return statement.column_is_null(column) ? std::vector<std::uint8_t>()
                                                : statement.column_blob(column);
      };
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
      row.ts = ts;
      rows.push_back(std::move(row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DetectionEventRow& a, const DetectionEventRow& b) { return a.ts > b.ts; });
    if (rows.size() > kDetectionEventsLimit) rows.resize(kDetectionEventsLimit);
    return rows;
  });
}

}  // namespace fenra::store::sqlite
