#pragma once

// A calibration bundle as both relational stores give it back: the parameters the lens scores
// under, numbered by a monotonic version, signed by signing_key_id. At most one bundle is
// current. Both reads (the current bundle, the bundle of one version) decode a row into this
// record and answer with write_calibration_bundle, so one bundle reads back as the same bytes
// from either store: the JSON members in stored_json_form, the instants in UTC.

#include <cstdint>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/codecs/codec.hpp"

namespace fenra::store {

struct CalibrationBundle {
  std::int32_t dozizoz_calibration_version = 0;
  std::string projection_version;
  base::Instant calibrated_at;
  std::string calibration_corpus_sha256;
  std::int64_t calibration_corpus_n = 0;
  std::int64_t sample_size_gate = 0;
  double manifold_threshold_global = 0.0;
  base::json::Value projection_metadata;
  base::json::Value cohort_centroids;
  bool is_current = false;
  std::vector<std::uint8_t> canonical_bytes;
  std::vector<std::uint8_t> ed25519_sig;
  std::vector<std::uint8_t> ml_dsa_65_sig;
  std::string signing_key_id;
  base::Instant inserted_at;
};

// Compact JSON, members in declaration order, byte strings as arrays of numbers.
std::string write_calibration_bundle(const CalibrationBundle& bundle);

// The threshold a read puts into the record from the stored number: the 32-bit float the
// threshold is (the admission narrows it, SQLite keeps it as that float widened, PostgreSQL as
// REAL), held as the double whose shortest digits are the float's (0.3f as 0.3, not
// 0.30000001192092896), so both stores write the float's digits. Not finite: unchanged.
double calibration_threshold(double stored);

// A stored instant text as a bundle carries it: the instant, or `now` when the text is no RFC
// 3339 instant (a bundle written by another hand stays readable).
base::Instant bundle_instant(std::string_view text, base::Instant now);

}  // namespace fenra::store

namespace fenra::codecs {

template <>
inline constexpr auto fields<store::CalibrationBundle> = table<store::CalibrationBundle>(
    "CalibrationBundle",
    required("dozizoz_calibration_version", &store::CalibrationBundle::dozizoz_calibration_version),
    required("projection_version", &store::CalibrationBundle::projection_version),
    required("calibrated_at", &store::CalibrationBundle::calibrated_at),
    required("calibration_corpus_sha256", &store::CalibrationBundle::calibration_corpus_sha256),
    required("calibration_corpus_n", &store::CalibrationBundle::calibration_corpus_n),
    required("sample_size_gate", &store::CalibrationBundle::sample_size_gate),
    required("manifold_threshold_global", &store::CalibrationBundle::manifold_threshold_global),
    required("projection_metadata", &store::CalibrationBundle::projection_metadata),
    required("cohort_centroids", &store::CalibrationBundle::cohort_centroids),
    required("is_current", &store::CalibrationBundle::is_current),
    required("canonical_bytes", &store::CalibrationBundle::canonical_bytes),
    required("ed25519_sig", &store::CalibrationBundle::ed25519_sig),
    required("ml_dsa_65_sig", &store::CalibrationBundle::ml_dsa_65_sig),
    required("signing_key_id", &store::CalibrationBundle::signing_key_id),
    required("inserted_at", &store::CalibrationBundle::inserted_at));

}  // namespace fenra::codecs
