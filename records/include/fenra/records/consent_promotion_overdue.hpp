#pragma once

// A consent revocation the node is late to promote into the mesh: its revocation must not stay
// local past the promotion window.

#include <cstdint>
#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::records {

struct PromotionOverdueRow {
  std::string attestation_id;  // the revocation's
  std::string target_key_id;   // the key whose consent was revoked
  std::string subject_key_id;  // the subject who revoked
  base::Instant asserted_at;
  // Whole seconds from `asserted_at` to the evaluation instant, the fraction dropped toward
  // zero; 0 when negative.
  std::int64_t age_seconds = 0;
  std::string tier;  // as stored; never "federation"

  bool operator==(const PromotionOverdueRow&) const = default;
};

using OverdueConsentRevocation = PromotionOverdueRow;

}  // namespace fenra::records
