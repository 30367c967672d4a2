#pragma once

// Custody of an accord holder's key. A record that claims the accord_holder role (on either role
// surface) holds the most trusted key of the federation, so it must carry hardware custody
// evidence that verifies against its own Ed25519 key; a store refuses it otherwise.
//
// This node does not verify custody evidence chains: an accord-holder record is refused here
// whether or not it carries evidence (without evidence as "missing" or "null", with evidence as
// not verifiable), so no accord holder is admitted on an unchecked claim. Evidence carried by a
// record of any other role is not examined.
//
// Pure; any thread.

#include "fenra/records/key_record.hpp"

namespace fenra::records {

// Throws FederationError (AccordHolderRequiresAttestationEvidence, carrying the key id) for a
// record that claims accord_holder.
void check_key_custody(const KeyRecord& record);

}  // namespace fenra::records
