#pragma once

// The gate every store runs before it writes a signed identity occurrence it did not author in
// this call: the typed record must be the one the envelope signs (a typed value that differs
// from its envelope member is an unsigned claim), the attester must be registered and must have
// signed the envelope with both halves of its key, and it must act for the identity.
//
// Two shapes: a content-only occurrence (no transport destination in the envelope,
// `encryption_pubkeys` carried) is checked member by member and its hybrid signature verified
// against the attester's registered keys; an occurrence that names its Reticulum destination
// has that destination verified as a transport binding of the attester (signature, key
// separation, destination hash recomputed from the signed keys and name).
//
// Read-only and stateless: directory reads in sequence on the calling thread, no lock held
// across them; the clock is read by the caller.

#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::records {
struct SignedIdentityOccurrence;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::admission {

// Accepts when `signer` is the identity, a node key whose single owner is the identity, or
// (any other key) one of the identity's active occurrences. Refuses with signature-invalid
// "signed <label>: signer <s> is neither identity <i> nor an active occurrence of it, nor a node
// it owns". Directory failures, an ambiguous owner included, pass unchanged.
void check_signer_acts_for(const FederationDirectory& directory, std::string_view signer,
                           std::string_view identity_key_id, std::string_view label);

// Throws FederationError: invalid argument for a missing or diverging envelope member or an
// envelope that cannot be canonicalized; signature-invalid for an unregistered attester, a
// missing ML-DSA-65 half, a signature that does not verify against the attester's registered
// keys or a signer that does not act for the identity; the clock-skew refusal for an
// `asserted_at` more than 300 seconds after `now`. Directory failures pass unchanged.
void admit_signed_identity_occurrence(const FederationDirectory& directory,
                                      const records::SignedIdentityOccurrence& offered,
                                      base::Instant now);

}  // namespace fenra::federation::admission
