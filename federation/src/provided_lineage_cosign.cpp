// The stores' one body of `put_lineage_head_cosign`: the clock is read once, before the
// admission starts, and the admission's outcome or failure is answered unchanged (a refusal is
// an outcome, not an error). The capsule proxy carries the operation itself.

#include "fenra/base/instant.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/lineage/cosign_admission.hpp"

namespace fenra::federation {

records::LineageCosignOutcome FederationDirectory::put_lineage_head_cosign(
    const records::LineageHeadCosign& cosign) const {
  const base::Instant now = base::Instant::now();
  return lineage::admit_lineage_head_cosign(*this, cosign, now);
}

}  // namespace fenra::federation
