#include "fenra/records/key_custody.hpp"

#include <string>
#include <utility>

#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::records {

namespace {

[[noreturn]] void refuse(const KeyRecord& record, std::string detail) {
  throw FederationError(FederationError::Payload(
      federation_error::AccordHolderRequiresAttestationEvidence{record.key_id, std::move(detail)}));
}

}  // namespace

void check_key_custody(const KeyRecord& record, const CustodyEvidenceCheck& verify_evidence) {
  if (!key_claims_role(record, "accord_holder")) return;
  if (!record.attestation_evidence) refuse(record, "missing");
  if (record.attestation_evidence->is_null()) refuse(record, "null");
  // Fail closed: evidence that cannot be verified here proves nothing.
  if (!verify_evidence) refuse(record, "custody evidence cannot be verified on this node");
  if (std::optional<std::string> reason = verify_evidence(record)) {
    refuse(record, std::move(*reason));
  }
}

}  // namespace fenra::records
