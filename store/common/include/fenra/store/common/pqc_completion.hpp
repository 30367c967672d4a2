#pragma once

// The completed row of a post-quantum attach, as every store builds it before its guarded
// update: the checks, the completion instant and the row hash over the row as read. The
// update itself (only while pqc_completed_at is still empty) is each store's.
//
// Only the key attach verifies what it stores: it also stores the ML-DSA-65 public key, and a
// key that nothing proves possession of would hand the identity's post-quantum half to whoever
// supplied it. The attestation and revocation attaches store the signature as given.

#include <optional>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/revocation.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::store {

// `stored` as lookup_public_key read it from `directory`. Refuses a missing row ("federation_keys
// row {} does not exist"), a complete one ("... is already PQC-complete", conflict) and a
// completed record that does not verify as a hybrid key registration (signature_invalid,
// "attach_key_pqc_signature refused for {key_id}: {reason}").
records::KeyRecord completed_key_record(const federation::FederationDirectory& directory,
                                        std::optional<records::KeyRecord> stored,
                                        std::string_view key_id,
                                        std::string_view pubkey_ml_dsa_65_base64,
                                        std::string_view scrub_signature_pqc, base::Instant now);

// Refuse a missing row ("federation_attestations row {} does not exist") and a complete one
// ("... is already PQC-complete"); either tier is completed and keeps its tier.
records::Attestation completed_attestation(std::optional<records::Attestation> row,
                                           std::string_view attestation_id,
                                           std::string_view scrub_signature_pqc, base::Instant now);
// The same over federation_revocations.
records::Revocation completed_revocation(std::optional<records::Revocation> row,
                                         std::string_view revocation_id,
                                         std::string_view scrub_signature_pqc, base::Instant now);

}  // namespace fenra::store
