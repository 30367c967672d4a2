#pragma once

// Canonical JSON for signing: the bytes every signature and hash of the verification core is
// made over. The RFC 8785 writer itself lives in base/json (one implementation for the whole
// system); this is its entry point with the verification core's error.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::verify {

// The RFC 8785 bytes of `value`. Throws VerifyCoreError (IntegrityError) "JCS canonicalization
// failed: {cause}", the only cause being "invalid float value" for a number beyond the range of
// a double. Pure; safe from any thread.
std::string jcs_canonicalize(const base::json::Value& value);

}  // namespace fenra::verify
