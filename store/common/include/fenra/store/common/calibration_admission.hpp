#pragma once

// What both relational stores check of a calibration bundle before they write it, and the
// texts they refuse with, so the two refuse alike.

#include <cstdint>
#include <string>

#include "fenra/store/common/calibration_bundle.hpp"

namespace fenra::store {

// DerivedError invalid_argument "ed25519_sig must be 64 bytes (got {n})", then the same for
// ml_dsa_65_sig and 3309 bytes.
void check_calibration_signature_lengths(const CalibrationBundle& bundle);

// "dozizoz_calibration_version {v} already exists with different canonical_bytes"
std::string calibration_conflict_text(std::int32_t version);

}  // namespace fenra::store
