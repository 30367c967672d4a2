#pragma once

// Custody of an accord holder's key. A record that claims the accord_holder role (on either role
// surface) holds the most trusted key of the federation, so it must carry hardware custody
// evidence that verifies against its own Ed25519 key; a store refuses it otherwise.
//
// This layer cannot walk custody evidence to a root: the caller that can passes the evidence
// check (the federation layer's accord::check_holder_custody does, against the build's custody
// root). Without one, an accord-holder record is refused whether or not it carries evidence
// (without evidence as "missing" or "null", with evidence as not verifiable), so no accord
// holder is admitted on an unchecked claim. Evidence carried by a record of any other role is
// not examined.
//
// Pure; any thread.

#include <functional>
#include <optional>
#include <string>

#include "fenra/base/instant.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::records {

// Judges the evidence of a record that carries some: nothing when it verifies, else why not.
using CustodyEvidenceCheck = std::function<std::optional<std::string>(const KeyRecord&)>;

// Throws FederationError (AccordHolderRequiresAttestationEvidence, carrying the key id) for a
// record that claims accord_holder and carries no evidence, or evidence that `verify_evidence`
// refuses (or any evidence, when no check is given).
void check_key_custody(const KeyRecord& record, const CustodyEvidenceCheck& verify_evidence = {});

struct HardwareAttestationPolicy;

// The same under a hardware attestation policy, which also judges evidence a record of any role
// carries: an accord holder's evidence must pass `policy.check` at `now` and then
// `verify_evidence` (when given); any other record's evidence must pass
// `policy.check_structure`; a record of another role without evidence passes. The record's key
// is handed to the policy only when it decodes to 32 bytes.
void check_key_custody(const KeyRecord& record, const HardwareAttestationPolicy& policy,
                       const base::Instant& now, const CustodyEvidenceCheck& verify_evidence = {});

}  // namespace fenra::records
