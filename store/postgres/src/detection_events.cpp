#include "fenra/store/postgres/detection_events.hpp"

#include <span>
#include <string>
#include <vector>

#include "fenra/store/common/derived_error.hpp"

namespace fenra::store::postgres {

namespace {

template <typename Body>
auto labelled(const char* label, Body&& body) {
  try {
    return body();
  } catch (const PgError& e) {
    throw StoreError::backend(std::string(label) + e.what());
  }
}

}  // namespace

std::vector<DetectionEventRow> get_detection_events(PgPool& pool,
                                                    const DetectionEventFilter& filter) {
  // ts is text: the cast orders and compares instants, and a stored text that is no instant
  // fails the statement rather than drop out of the answer.
  const std::string sql = detection_events_sql("fenralens_derived.detection_events", "$", "(",
                                               ")::timestamptz", filter);
  std::vector<PgParam> params;
  if (filter.trace_id) params.emplace_back(*filter.trace_id);
  if (filter.detector) params.emplace_back(*filter.detector);
  if (filter.since) params.emplace_back(base::format_rfc3339_offset(*filter.since));
  PgPool::Client client = pool_get_with_retry(pool);
  return labelled("select detection_events: ", [&] {
    const PgResult result =
        client->exec(sql, std::span<const PgParam>(params.data(), params.size()));
    std::vector<DetectionEventRow> rows;
    rows.reserve(static_cast<std::size_t>(result.rows()));
    for (int i = 0; i < result.rows(); ++i) {
      DetectionEventRow row;
      try {
        row.ts = base::parse_rfc3339(result.text(i, 14));
      } catch (const base::InstantParseError& error) {
        throw StoreError::backend(std::string("select detection_events: error retrieving column "
                                              "14: ") +
                                  error.what());
      }
      row.detection_id = result.text(i, 0);
      row.trace_id = result.opt_text(i, 1).value_or("");
      row.body_sha256 = result.opt_bytes(i, 2).value_or(std::vector<std::uint8_t>());
      row.detector = result.text(i, 3);
      row.severity = result.text(i, 4);
      row.cohort_cell = result.text(i, 5);
      row.conformity_variant = result.text(i, 6);
      row.conformity_payload = result.text(i, 7);
      row.lens_core_version = result.text(i, 8);
      row.calibration_version = result.int32(i, 9);
      row.canonical_bytes = result.opt_bytes(i, 10).value_or(std::vector<std::uint8_t>());
      row.ed25519_sig = result.bytes(i, 11);
      row.ml_dsa_65_sig = result.bytes(i, 12);
      row.signing_key_id = result.text(i, 13);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

// The insert and, when the id is already held, the read of the held bytes, on one connection.
// A tombstone (bytes NULL) keeps its id, and a record offered again under it is taken as held,
// never as a conflict; so is an id whose row went between the two statements. Failures are the
// derived store's backend error, as on SQLite.
DetectionInsert insert_detection_event(PgPool& pool, const DetectionEventRow& row) {
  const auto step = [](const char* label, auto&& body) {
    try {
      return body();
    } catch (const PgError& e) {
      throw DerivedError::backend(std::string(label) + e.what());
    }
  };
  PgPool::Client client = pool_get_with_retry(pool);
  const std::int64_t inserted = step("insert detection_events: ", [&] {
    return client
        ->exec(
            "INSERT INTO fenralens_derived.detection_events (detection_id, trace_id, "
            "body_sha256, detector, severity, cohort_cell, conformity_variant, "
            "conformity_payload, lens_core_version, dozizoz_calibration_version, "
            "canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, ts) VALUES ($1, $2, "
            "$3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15) "
            "ON CONFLICT (detection_id) DO NOTHING",
            {PgParam(row.detection_id), PgParam(row.trace_id), PgParam::bytes(row.body_sha256),
             PgParam(row.detector), PgParam(row.severity), PgParam(row.cohort_cell),
             PgParam(row.conformity_variant), PgParam(row.conformity_payload),
             PgParam(row.lens_core_version), PgParam(row.calibration_version),
             PgParam::bytes(row.canonical_bytes), PgParam::bytes(row.ed25519_sig),
             PgParam::bytes(row.ml_dsa_65_sig), PgParam(row.signing_key_id),
             PgParam(base::format_rfc3339(row.ts))})
        .affected();
  });
  if (inserted > 0) return DetectionInsert::kInserted;
  return step("detection conflict check: ", [&] {
    const PgResult held = client->exec(
        "SELECT canonical_bytes FROM fenralens_derived.detection_events WHERE detection_id = $1",
        {PgParam(row.detection_id)});
    if (held.rows() == 0) return DetectionInsert::kAlreadyHeld;
    const std::optional<std::vector<std::uint8_t>> bytes = held.opt_bytes(0, 0);
    return !bytes || *bytes == row.canonical_bytes ? DetectionInsert::kAlreadyHeld
                                                   : DetectionInsert::kConflict;
  });
}

}  // namespace fenra::store::postgres
