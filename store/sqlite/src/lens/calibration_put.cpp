/*
 * Stores one calibration bundle, keyed by its calibration version, in a single transaction on the
 * writer connection. The signature-length check, the JSON encoding and the timestamp formatting
 * run first, so a bundle that fails there does not reach the writer task. Inside the transaction a
 * bundle marked current clears the existing mark, then the insert runs; if it adds no row, the
 * stored canonical bytes are compared with the new ones. A new row is committed, different bytes
 * raise a conflict, and equal bytes end quietly without a commit.
 */
#include "fenra/store/sqlite/calibration_put.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/calibration_admission.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/stored_json.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/db.hpp"
#include "../derived_step.hpp"

namespace fenra::store::sqlite {

namespace {

// A failure while encoding surfaces as a backend error that names the member, for example
// "cohort_centroids encode: ..." followed by the encoder's own message.
std::string json_text(const base::json::Value& value, std::string_view member) {
  try {
    return base::json::write_compact_sorted(stored_json_form(value));
  } catch (const std::exception& error) {
    throw DerivedError::backend(std::string(member) + " encode: " + error.what());
  }
}

}  // namespace

void put_calibration_bundle(SqliteBackend& backend, const CalibrationBundle& bundle) {
  check_calibration_signature_lengths(bundle);
  const std::string metadata = json_text(bundle.projection_metadata, "projection_metadata");
  const std::string centroids = json_text(bundle.cohort_centroids, "cohort_centroids");
  const std::string calibrated_at = base::format_rfc3339_offset(bundle.calibrated_at);
  const std::string inserted_at = base::format_rfc3339_offset(bundle.inserted_at);
  backend.run_writer_task([&](Connection& db) {
    // Destroyed without commit() (every refusal and failure below), it rolls back: a cleared
    // current mark comes back with it.
    std::optional<Transaction> tx;
    // The optional lets the transaction be built inside the labelled step and still outlive it. A
    // deferred BEGIN takes no write lock; the first UPDATE or INSERT asks for it, so a busy
    // database is reported under that later step's label.
    step_as("begin tx", [&] { tx.emplace(db, Transaction::Begin::kDeferred); });
    if (bundle.is_current) {
      // Before the insert: the partial unique index admits one current row at any moment.
      step_as("clear prior current", [&] {
        db.prepare(
              "UPDATE fenralens_derived_calibration_bundles SET is_current = 0 WHERE "
              "is_current = 1")
            .run();
      });
    }
    const bool inserted = step_as("insert calibration_bundles", [&] {
      Statement statement = db.prepare(
          "INSERT INTO fenralens_derived_calibration_bundles (dozizoz_calibration_version, "
          "projection_version, calibrated_at, calibration_corpus_sha256, calibration_corpus_n, "
          "sample_size_gate, manifold_threshold_global, projection_metadata, cohort_centroids, "
          "is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, signing_key_id, "
          "inserted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
          "?15) ON CONFLICT (dozizoz_calibration_version) DO NOTHING");
      statement.bind(1, std::int64_t{bundle.dozizoz_calibration_version});
      statement.bind(2, bundle.projection_version).bind(3, calibrated_at);
      statement.bind(4, bundle.calibration_corpus_sha256);
      statement.bind(5, bundle.calibration_corpus_n).bind(6, bundle.sample_size_gate);
      statement.bind(7, bundle.manifold_threshold_global);
      statement.bind(8, metadata).bind(9, centroids);
      statement.bind(10, std::int64_t{bundle.is_current ? 1 : 0});
      statement.bind_blob(11, bundle.canonical_bytes);
      statement.bind_blob(12, bundle.ed25519_sig).bind_blob(13, bundle.ml_dsa_65_sig);
      statement.bind(14, bundle.signing_key_id).bind(15, inserted_at);
      statement.run();
      // The conflict clause covers the version key alone, so a breach of another constraint still
      // throws. A skipped insert counts zero rows, even when the UPDATE just before it changed
      // one.
      return db.changes() > 0;
    });
    if (!inserted) {
      const std::optional<std::vector<std::uint8_t>> held = step_as("bundle conflict check", [&] {
        Statement statement = db.prepare(
            "SELECT canonical_bytes FROM fenralens_derived_calibration_bundles WHERE "
            "dozizoz_calibration_version = ?1");
        statement.bind(1, std::int64_t{bundle.dozizoz_calibration_version});
        return statement.step() ? std::optional(statement.column_blob(0)) : std::nullopt;
      });
      // Canonical bytes alone decide sameness; a different inserted_at or is_current is no
      // conflict. Say version 5 is current and version 3 is put again with is_current set: the
      // UPDATE unmarks 5, the insert of 3 is skipped, the bytes match, and the rollback leaves 5
      // current.
      if (held && *held != bundle.canonical_bytes) {
        throw DerivedError::conflict(calibration_conflict_text(bundle.dozizoz_calibration_version));
      }
      // The same bundle again: nothing new to store, and the mark the table had stays (the
      // transaction rolls back the clearing above).
      return;
    }
    step_as("commit tx", [&] { tx->commit(); });
  });
}

}  // namespace fenra::store::sqlite
