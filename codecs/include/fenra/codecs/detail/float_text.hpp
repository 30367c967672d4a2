#pragma once

// The written form of a 64-bit float in record text: the shortest digits that read back as the
// same double, laid out as the Ryū formatter of the record wire lays them out — decimal notation
// with at least one fraction digit for magnitudes in [1e-5, 1e16) (1.0, 0.5, 0.00001,
// 1000000000000000.0), scientific otherwise with a bare exponent (1e16, 1.5e-7, -2.5e300); zero
// as 0.0 or -0.0. A non-finite value is written as null. These bytes are hashed, so they admit
// no variation.

#include <string>

namespace fenra::codecs::detail {

void append_float_text(double value, std::string& out);

}  // namespace fenra::codecs::detail
