/*
 * Checks a signed touch claim and turns it into the two JSON texts of its write. Admission against
 * the directory comes first, then freshness, then encoding, so a claim that fails a check is not
 * encoded. What the checks throw passes through unchanged, while an encoding failure becomes a
 * backend error.
 */
#include "fenra/store/common/touch_claim_write.hpp"

#include <exception>
#include <string>

#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/transport_destination.hpp"
#include "fenra/federation/admission/touch_claim_admission.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/touch_claim.hpp"

namespace fenra::store {

TouchClaimTexts admit_touch_claim_write(const federation::FederationDirectory& directory,
                                        const records::SignedTouchClaim& claim) {
  federation::admission::admit_touch_claim(directory, claim);
  // Taken after the admission's key lookups, which may be slow; never under a store lock.
  federation::admission::check_touch_claim_freshness(claim, base::Instant::now());
  TouchClaimTexts texts;
  // Each text has its own try block, so the error names the member that failed to encode.
  try {
    texts.signed_envelope_json = base::json::write_compact_sorted(claim.signed_envelope);
  } catch (const std::exception& e) {
    throw records::FederationError::backend(std::string("signed_envelope: ") + e.what());
  }
  try {
    texts.signature_json = codecs::write_transport_binding_signature(claim.signature);
  } catch (const std::exception& e) {
    throw records::FederationError::backend(std::string("signature: ") + e.what());
  }
  return texts;
}

}  // namespace fenra::store
