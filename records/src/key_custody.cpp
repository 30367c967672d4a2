/*
 * Decides whether a key record claiming the accord_holder role has acceptable custody evidence,
 * and throws FederationError when it does not. One overload relies on the callback alone; the
 * other consults a hardware attestation policy first.
 */
#include "fenra/records/key_custody.hpp"

#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hardware_attestation_policy.hpp"
#include "fenra/records/key_role_rules.hpp"

namespace fenra::records {

namespace {

// Never returns, so callers can dereference the evidence right after a refusal check.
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
  // The callback returns a reason to refuse; nullopt means the evidence is accepted.
  if (std::optional<std::string> reason = verify_evidence(record)) {
    refuse(record, std::move(*reason));
  }
}

void check_key_custody(const KeyRecord& record, const HardwareAttestationPolicy& policy,
                       const base::Instant& now, const CustodyEvidenceCheck& verify_evidence) {
  std::optional<std::array<std::uint8_t, 32>> key;
  try {
    const std::vector<std::uint8_t> decoded = base::base64_decode(record.pubkey_ed25519_base64);
    // A key of another length also stays absent, just like an undecodable one.
    if (decoded.size() == 32) {
      key.emplace();
      std::copy(decoded.begin(), decoded.end(), key->begin());
    }
  } catch (const base::EncodingError&) {
    // An undecodable key reaches the policy as absent; evidence walked against it then fails.
  }
  if (!key_claims_role(record, "accord_holder")) {
    // Without the role, evidence is optional, but if supplied its structure is still checked.
    if (record.attestation_evidence) {
      policy.check_structure(record.key_id, key, record.attestation_evidence);
    }
    return;
  }
  policy.check(record.key_id, key, record.attestation_evidence, now);
  // Here the callback is an additional step: without one, the policy check above decides alone,
  // whereas the other overload refuses.
  if (!verify_evidence) return;
  if (std::optional<std::string> reason = verify_evidence(record))
    refuse(record, std::move(*reason));
}

}  // namespace fenra::records
