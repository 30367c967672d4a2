/*
 * Refuses calibration bundles whose signatures have the wrong length, and words the conflict for a
 * version already held with other bytes.
 */
#include "fenra/store/common/calibration_admission.hpp"

#include "fenra/store/common/derived_error.hpp"

namespace fenra::store {

// Tests lengths and verifies no signature. Ed25519 signatures have 64 bytes and ML-DSA-65
// signatures 3309; if both are wrong, the error names ed25519_sig.
void check_calibration_signature_lengths(const CalibrationBundle& bundle) {
  const auto length = [](const char* field, std::size_t got, std::size_t want) {
    if (got != want) {
      throw DerivedError::invalid_argument(std::string(field) + " must be " +
                                           std::to_string(want) + " bytes (got " +
                                           std::to_string(got) + ")");
    }
  };
  length("ed25519_sig", bundle.ed25519_sig.size(), 64);
  length("ml_dsa_65_sig", bundle.ml_dsa_65_sig.size(), 3309);
}

std::string calibration_conflict_text(std::int32_t version) {
  return "dozizoz_calibration_version " + std::to_string(version) +
         " already exists with different canonical_bytes";
}

}  // namespace fenra::store
