/*
 * Stores one signed calibration bundle, at most once per dozizoz_calibration_version, and moves
 * the current mark to it when asked. The bundle is checked and its JSON rendered before a
 * transaction opens; then the old mark is cleared, the row inserted and the result committed. A
 * repeat or a conflict leaves without committing, and the transaction's destructor undoes the
 * cleared mark. Database failures come out as DerivedError with the failing step named.
 */
#include "fenra/store/postgres/calibration_put.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/json/writer.hpp"
#include "fenra/store/common/calibration_admission.hpp"
#include "fenra/store/common/derived_error.hpp"
#include "fenra/store/common/store_error.hpp"
#include "fenra/store/common/stored_json.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::store::postgres {

namespace {

// Prefixes a PgError with its step, as in "commit tx: ..." before the server's text. A
// DerivedError passes through as it is.
template <typename Step>
auto step_as(std::string_view label, Step&& step) {
  try {
    return step();
  } catch (const PgError& error) {
    throw DerivedError::backend(std::string(label) + ": " + error.what());
  }
}

// An open transaction on a client: rolled back unless committed, the rollback's own failure
// ignored so the first error is the one that propagates.
class PgTransaction {
 public:
  explicit PgTransaction(PgPool::Client& client) : client_(client) {
    // If this throws, the constructor has not finished and the destructor does not run, so no
    // ROLLBACK is sent for a transaction that did not open.
    client_->exec("START TRANSACTION");
  }
  PgTransaction(const PgTransaction&) = delete;
  PgTransaction& operator=(const PgTransaction&) = delete;
  ~PgTransaction() {
    if (done_) return;
    try {
      client_->exec("ROLLBACK");
    } catch (...) {  // a broken link: the server ends the transaction itself
    }
  }
  void commit() {
    // Set before the statement, so a COMMIT that throws is not followed by a ROLLBACK; PostgreSQL
    // has by then ended the transaction itself.
    done_ = true;
    client_->exec("COMMIT");
  }

 private:
  PgPool::Client& client_;
  bool done_ = false;
};

}  // namespace

void put_calibration_bundle(PgPool& pool, const CalibrationBundle& bundle) {
  PgPool::Client client = [&] {
    try {
      return pool_get_with_retry(pool);
    } catch (const StoreError& error) {
      throw DerivedError::backend(error.detail());
    }
  }();
  check_calibration_signature_lengths(bundle);
  const std::string metadata =
      base::json::write_compact_sorted(stored_json_form(bundle.projection_metadata));
  const std::string centroids =
      base::json::write_compact_sorted(stored_json_form(bundle.cohort_centroids));
  // Declared after the client, so it is destroyed first and its ROLLBACK still has a connection to
  // run on. The optional lets the start happen inside step_as while the object outlives that step.
  std::optional<PgTransaction> tx;
  step_as("begin tx", [&] { tx.emplace(client); });
  if (bundle.is_current) {
    // Before the insert: the partial unique index admits one current row at any moment.
    step_as("clear prior current", [&] {
      client->exec(
          "UPDATE fenralens_derived.calibration_bundles SET is_current = FALSE WHERE "
          "is_current = TRUE");
    });
  }
  // ON CONFLICT covers the version alone, so zero affected rows mean that this version is already
  // stored. A clash on another unique index still raises an error.
  const std::int64_t inserted = step_as("insert calibration_bundles", [&] {
    return client
        ->exec(
            "INSERT INTO fenralens_derived.calibration_bundles (dozizoz_calibration_version, "
            "projection_version, calibrated_at, calibration_corpus_sha256, "
            "calibration_corpus_n, sample_size_gate, manifold_threshold_global, "
            "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, "
            "ml_dsa_65_sig, signing_key_id, inserted_at) VALUES ($1::integer, $2, "
            "$3::timestamptz, $4, $5::integer, $6::integer, $7::real, $8::jsonb, $9::jsonb, "
            "$10::boolean, $11, $12, $13, $14, $15::timestamptz) ON CONFLICT "
            "(dozizoz_calibration_version) DO NOTHING",
            {PgParam(std::int64_t{bundle.dozizoz_calibration_version}),
             PgParam(bundle.projection_version), PgParam(bundle.calibrated_at),
             PgParam(bundle.calibration_corpus_sha256), PgParam(bundle.calibration_corpus_n),
             PgParam(bundle.sample_size_gate), PgParam(bundle.manifold_threshold_global),
             PgParam(metadata), PgParam(centroids), PgParam(bundle.is_current),
             PgParam::bytes(bundle.canonical_bytes), PgParam::bytes(bundle.ed25519_sig),
             PgParam::bytes(bundle.ml_dsa_65_sig), PgParam(bundle.signing_key_id),
             PgParam(bundle.inserted_at)})
        .affected();
  });
  if (inserted == 0) {
    const std::optional<std::vector<std::uint8_t>> held = step_as("conflict check", [&] {
      const PgResult result = client->exec(
          "SELECT canonical_bytes FROM fenralens_derived.calibration_bundles WHERE "
          "dozizoz_calibration_version = $1::integer",
          {PgParam(std::int64_t{bundle.dozizoz_calibration_version})});
      return result.rows() == 0 ? std::nullopt : result.opt_bytes(0, 0);
    });
    // Only canonical_bytes decides. With version 7 stored, putting 7 with equal bytes returns
    // quietly, while different bytes raise a conflict; the stored row stays as it was in both
    // cases.
    if (held && *held != bundle.canonical_bytes) {
      throw DerivedError::conflict(calibration_conflict_text(bundle.dozizoz_calibration_version));
    }
    // The same bundle again: nothing new, and the rollback keeps the current mark it had.
    return;
  }
  step_as("commit tx", [&] { tx->commit(); });
}

}  // namespace fenra::store::postgres
