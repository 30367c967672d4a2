/*
 * Wraps the base canonicalizer so that callers in this namespace see its JcsError as a
 * VerifyCoreError of the integrity kind, message unchanged.
 */
#include "fenra/verify/canonical_json.hpp"

#include "fenra/base/json/canonical.hpp"
#include "fenra/verify/error.hpp"

namespace fenra::verify {

std::string jcs_canonicalize(const base::json::Value& value) {
  try {
    return base::json::jcs_canonicalize(value);
  } catch (const base::json::JcsError& error) {
    // Already "JCS canonicalization failed: {cause}".
    throw VerifyCoreError::integrity(error.what());
  }
}

}  // namespace fenra::verify
