// The interface's own body of the replicated accord evidence apply: the one re-tally against the
// node's declared accord seats, on the backend it was invoked on. The capsule proxy overrides it
// and carries it as an operation.

#include "fenra/federation/accord/bootstrap_anchor.hpp"
#include "fenra/federation/accord/evidence_admission.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation {

records::AccordEvidenceAdmission FederationDirectory::apply_replicated_accord_evidence(
    const records::AccordQuorumEvidence& evidence) const {
  return accord::admit_replicated_accord_evidence(*this, accord::accord_holder_bootstrap_anchor(),
                                                  evidence);
}

}  // namespace fenra::federation
