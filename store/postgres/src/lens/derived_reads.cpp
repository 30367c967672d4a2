/*
 * Stores and lists edge detection events and reads calibration bundles from PostgreSQL, taking one
 * pooled client per call. Pool failures and PgError are turned into DerivedError on the way out,
 * the latter with a label that names the step. An event is inserted once; when its detection_id is
 * already held, the stored hash decides between a harmless repeat and a conflict. Listing builds
 * its WHERE clause from the filters that are set and binds their values in the same order. Both
 * bundle getters share one reader and differ in the condition they append.
 */
#include "fenra/store/postgres/derived_reads.hpp"

#include <charconv>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/stored_json.hpp"

namespace fenra::store::postgres {

namespace {

namespace json = base::json;

// Callers of these functions handle DerivedError, so a StoreError from the pool is rethrown as one
// and carries over its detail text. Other exception types pass through unchanged.
PgPool::Client client_of(PgPool& pool) {
  try {
    return pool_get_with_retry(pool);
  } catch (const StoreError& error) {
    throw DerivedError::backend(error.detail());
  }
}

// Runs one database step and puts its label before the PgError text, as in "conflict check: "
// followed by the message. The plain auto return type makes the result a value, so a step can't
// hand out a reference into its own locals.
template <typename Step>
auto step_as(std::string_view label, Step&& step) {
  try {
    return step();
  } catch (const PgError& error) {
    throw DerivedError::backend(std::string(label) + ": " + error.what());
  }
}

// The text stops after the table name, so a caller appends its condition with a leading space. The
// alias on the cast column keeps the name by which read_one_bundle looks it up.
constexpr std::string_view kBundleColumns =
    "SELECT dozizoz_calibration_version, projection_version, calibrated_at, "
    "calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
    // The column is single precision: its text is the shortest that reads back as the stored
    // value (calibration_threshold gives the record that value, as on SQLite).
    "manifold_threshold_global::text AS manifold_threshold_global, projection_metadata, "
    "cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
    "inserted_at FROM fenralens_derived.calibration_bundles";

// from_chars ignores the locale, so a decimal point is read the same everywhere. The end check
// refuses a partly numeric text: "0.25x" stops at the x and throws. It throws PgError so that the
// enclosing step_as adds its label.
double real_text(const std::string& text) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw PgError("manifold_threshold_global is no number: " + text);
  }
  return value;
}

// sql and version must agree: with a version the statement needs exactly one placeholder, $1, and
// without one it must have none.
std::optional<CalibrationBundle> read_one_bundle(PgPool& pool, std::string_view label,
                                                 const std::string& sql,
                                                 std::optional<std::int32_t> version) {
  PgPool::Client client = client_of(pool);
  // Decoding happens inside the step as well as the query, so an unreadable column is reported
  // under the same label as a failed statement.
  return step_as(label, [&]() -> std::optional<CalibrationBundle> {
    const PgResult result =
        version ? client->exec(sql, {PgParam(static_cast<int>(*version))}) : client->exec(sql);
    // No match gives an empty result. Just row 0 is read and the query sets no order, so the
    // condition is expected to pick at most one bundle.
    if (result.rows() == 0) return std::nullopt;
    CalibrationBundle bundle;
    bundle.dozizoz_calibration_version = result.int32(0, "dozizoz_calibration_version");
    bundle.projection_version = result.text(0, "projection_version");
    bundle.calibrated_at = result.instant(0, "calibrated_at");
    bundle.calibration_corpus_sha256 = result.text(0, "calibration_corpus_sha256");
    bundle.calibration_corpus_n = result.int32(0, "calibration_corpus_n");
    bundle.sample_size_gate = result.int32(0, "sample_size_gate");
    // Parsing the shortest text gives a stored 0.1 back as the double 0.1; widening the float
    // itself would give 0.10000000149011612.
    bundle.manifold_threshold_global =
        calibration_threshold(real_text(result.text(0, "manifold_threshold_global")));
    bundle.projection_metadata = result.json(0, "projection_metadata");
    bundle.cohort_centroids = result.json(0, "cohort_centroids");
    bundle.is_current = result.boolean(0, "is_current");
    bundle.canonical_bytes = result.bytes(0, "canonical_bytes");
    bundle.ed25519_sig = result.bytes(0, "ed25519_sig");
    bundle.ml_dsa_65_sig = result.bytes(0, "ml_dsa_65_sig");
    bundle.signing_key_id = result.text(0, "signing_key_id");
    bundle.inserted_at = result.instant(0, "inserted_at");
    return bundle;
  });
}

}  // namespace

void put_edge_detection_event(PgPool& pool, const EdgeDetectionEvent& given) {
  // Everything below uses the storable form, including the hash comparison, so what is checked is
  // what would have been written.
  const EdgeDetectionEvent event = storable_edge_detection_event(given);
  // The evidence is encoded before a client is taken, so a failure here holds no connection.
  const std::string evidence = json::write_compact_sorted(stored_json_form(event.evidence));
  PgPool::Client client = client_of(pool);
  // affected() is 1 for a new row and 0 when the detection_id was already there, since DO NOTHING
  // turns the duplicate into a success without a write.
  const std::int64_t inserted = step_as("insert edge_detection_events", [&] {
    return client
        ->exec(
            "INSERT INTO fenralens.edge_detection_events (detection_id, tenant_id, detector_kind, "
            "subject_key_id, observed_at, evidence, severity, signature, signing_key_id, "
            "signature_verified, persist_row_hash) VALUES ($1::uuid, $2, $3, $4, "
            "$5::timestamptz, $6::jsonb, $7, $8, $9, $10::boolean, $11) "
            "ON CONFLICT (detection_id) DO NOTHING",
            {PgParam(event.detection_id), PgParam(event.tenant_id), PgParam(event.detector_kind),
             PgParam(event.subject_key_id), PgParam(event.observed_at), PgParam(evidence),
             PgParam(event.severity), PgParam(event.signature), PgParam(event.signing_key_id),
             PgParam(event.signature_verified), PgParam(event.persist_row_hash)})
        .affected();
  });
  if (inserted > 0) return;
  // A separate statement gets a fresh snapshot, so it also sees a row that a concurrent writer
  // committed while the insert was waiting on it. The same client is reused, which avoids taking a
  // second one while holding the first.
  const std::optional<std::string> held = step_as("conflict check", [&] {
    const PgResult result = client->exec(
        "SELECT persist_row_hash FROM fenralens.edge_detection_events WHERE detection_id = "
        "$1::uuid",
        {PgParam(event.detection_id)});
    return result.rows() == 0 ? std::nullopt : result.opt_text(0, 0);
  });
  // Equal hashes mean the same event was sent again, and the call ends as a success. The other
  // columns aren't compared. If the row has gone by now or holds a null hash, there is nothing to
  // compare and no conflict is raised.
  if (held && *held != event.persist_row_hash) {
    throw DerivedError::conflict(edge_detection_conflict_text(event.detection_id));
  }
}

std::vector<EdgeDetectionEvent> list_edge_detection_events(PgPool& pool,
                                                           const EdgeEventFilter& filter) {
  // The constant condition lets every optional filter start with AND, whether or not another one
  // came before it.
  std::string sql =
      "SELECT detection_id::text AS detection_id, tenant_id, detector_kind, subject_key_id, "
      "observed_at, evidence, severity, signature, signing_key_id, signature_verified, "
      "persist_row_hash FROM fenralens.edge_detection_events WHERE 1 = 1";
  std::vector<PgParam> params;
  // The value is pushed first, so the new size is its placeholder number, and the text must end in
  // a dollar sign. With just a tenant and a start time this gives "AND tenant_id = $1 AND
  // observed_at > $2". Filter values are bound and never become part of the SQL text.
  auto clause = [&](std::string_view text, PgParam value) {
    params.push_back(std::move(value));
    sql += text;
    sql += std::to_string(params.size());
  };
  if (filter.tenant_id) clause(" AND tenant_id = $", PgParam(*filter.tenant_id));
  if (filter.peer_key_id) clause(" AND subject_key_id = $", PgParam(*filter.peer_key_id));
  if (filter.event_type) clause(" AND detector_kind = $", PgParam(*filter.event_type));
  // The bound is exclusive: an event observed at exactly this instant is left out.
  if (filter.recorded_after) clause(" AND observed_at > $", PgParam(*filter.recorded_after));
  // Tenants order by their bytes, as on SQLite, whatever the database's collation; a uuid
  // orders as its lower-case text does.
  sql += " ORDER BY tenant_id COLLATE \"C\" ASC, observed_at ASC, detection_id ASC LIMIT " +
         std::to_string(edge_events_limit(filter));

  PgPool::Client client = client_of(pool);
  const PgResult result = step_as("select edge_detection_events", [&] {
    return client->exec(sql, std::span<const PgParam>(params.data(), params.size()));
  });
  std::vector<EdgeDetectionEvent> events;
  events.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    // These reads run after step_as has returned, so they need their own translation of PgError.
    // It names the column, as in "decode column severity: " and the cause. The first bad column
    // ends the whole listing.
    auto column = [&](std::string_view name, auto read) {
      try {
        return read(name);
      } catch (const PgError& error) {
        throw DerivedError::backend("decode column " + std::string(name) + ": " + error.what());
      }
    };
    auto text = [&](std::string_view name) {
      return column(name, [&](std::string_view n) { return result.text(row, n); });
    };
    EdgeDetectionEvent event;
    event.detection_id = text("detection_id");
    event.tenant_id = text("tenant_id");
    event.detector_kind = text("detector_kind");
    event.subject_key_id = text("subject_key_id");
    event.observed_at =
        column("observed_at", [&](std::string_view n) { return result.instant(row, n); });
    event.evidence = column("evidence", [&](std::string_view n) { return result.json(row, n); });
    event.severity = text("severity");
    event.signature = text("signature");
    event.signing_key_id = text("signing_key_id");
    event.signature_verified =
        column("signature_verified", [&](std::string_view n) { return result.boolean(row, n); });
    event.persist_row_hash = text("persist_row_hash");
    events.push_back(std::move(event));
  }
  return events;
}

// is_current is a boolean column and serves as the condition by itself, so no value is bound.
std::optional<CalibrationBundle> get_current_calibration_bundle(PgPool& pool) {
  return read_one_bundle(pool, "get_current_calibration_bundle",
                         std::string(kBundleColumns) + " WHERE is_current", std::nullopt);
}

// The version is bound as $1, and a version that isn't stored gives an empty result, not an error.
std::optional<CalibrationBundle> get_calibration_bundle_by_version(PgPool& pool,
                                                                   std::int32_t version) {
  return read_one_bundle(pool, "get_calibration_bundle_by_version",
                         std::string(kBundleColumns) + " WHERE dozizoz_calibration_version = $1",
                         version);
}

}  // namespace fenra::store::postgres
