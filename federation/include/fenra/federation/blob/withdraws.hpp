#pragma once

// Withdrawals: the signed retraction a node stores against an attestation it made earlier
// (most often its own holds_bytes claim, when the bytes go). The row names its target by id and
// type in a withdraws envelope; readers that fold retractions stop counting the target once it
// is stored. Withdrawals travel at the federation tier, so each carries both signatures: a
// signer without an ML-DSA-65 key cannot withdraw.
//
// Keeps nothing between calls: each call stores one new row under a fresh id, so two calls for
// one target store two rows. The target itself is neither read nor changed; admission decides
// what may be withdrawn (a key grant may not).

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"

namespace fenra::records {
class LocalSigner;
}

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::blob {

// The withdraws row against `target`, signed by `signer` and asserted at `at` (cut to whole
// milliseconds, as are its scrub and post-quantum instants), before it is stored. Failures are
// BlobError backend: "withdraws instant stamp: {e}", "withdraws row mirror stamp: {e}",
// "withdraws canonicalize: canonicalization byte-equivalence violated: jcs (rfc 8785): {e}",
// "withdraws hybrid-sign: {signer error} — cannot emit a conformant federation-tier withdraws
// without a hybrid (Ed25519 + ML-DSA-65) signer (VR 5.3.2.4.3.1)".
records::Attestation signed_withdraws(const records::Attestation& target,
                                      const records::LocalSigner& signer, base::Instant at);

// signed_withdraws, handed to the directory's put_attestation (admission, then the store). Its
// refusal or store failure is BlobError backend "withdraws put_attestation: {error}"; nothing is
// stored on any failure.
void emit_withdraws(const FederationDirectory& directory, const records::Attestation& target,
                    const records::LocalSigner& signer, base::Instant at);

}  // namespace fenra::federation::blob
