/*
 * Builds the three-member envelope of a withdrawal; the rule derivation reads both references_
 * members back by these exact names, so a rename must be made on both sides.
 */
#include "fenra/federation/admission/withdraws_envelope.hpp"

namespace fenra::federation::admission {

base::json::Object withdraws_envelope(const std::string& referenced_attestation_id,
                                      const std::string& referenced_attestation_type) {
  base::json::Object out;
  out.push_back("kind", base::json::Value("withdraws"));
  out.push_back("references_attestation_id", base::json::Value(referenced_attestation_id));
  out.push_back("references_attestation_type", base::json::Value(referenced_attestation_type));
  return out;
}

}  // namespace fenra::federation::admission
