#pragma once

// The cold-path completion of a hybrid-pending attestation, revocation or key record: the row was stored
// with its Ed25519 half only, and the ML-DSA-65 half, bound over the classical signature, is
// made and attached right after the write, off the writer's path.
//
// The bound message is the RFC 8785 bytes of the record's envelope followed directly by the
// raw bytes of its classical signature: no separator, no length prefix.
//
// Blocking: signing and the attach run on the calling thread; the write doors start the
// completion as a detached task on the engine's blocking pool. A failure is only logged (target
// fenra_persist::python) and the row stays hybrid-pending for the sweep; there is no retry.

#include <memory>
#include <string>
#include <string_view>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::records {
class LocalSigner;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::engine {

// A step of sign_canonical_envelope failed; what() is the step's text ("canonicalize:
// canonicalization byte-equivalence violated: jcs (rfc 8785): {detail}", "classical_sig base64
// decode: {detail}", "sign: {detail}", "public_key: {detail}").
class CanonicalSignError : public base::Error {
 public:
  using Error::Error;
};

// The ML-DSA-65 half of one record, both texts standard padded base64.
struct PqcHalf {
  std::string public_key_b64;
  std::string signature_b64;
};

// Signs the bound message of (envelope, classical signature) with `signer`'s ML-DSA-65 key.
// Throws CanonicalSignError.
PqcHalf sign_canonical_envelope(const records::LocalSigner& signer,
                                const base::json::Value& envelope,
                                std::string_view scrub_signature_classical);

enum class PendingRecordKind { kAttestation, kRevocation, kKey };

// What a write door hands its completion: copies of the record's id, envelope and classical
// signature, and shares of the signer and the store it was written to.
struct ColdPathCompletion {
  PendingRecordKind kind = PendingRecordKind::kAttestation;
  std::string id;
  base::json::Value envelope;
  std::string scrub_signature_classical;
  std::shared_ptr<const records::LocalSigner> signer;
  std::shared_ptr<const federation::FederationDirectory> directory;
};

// Signs and attaches; never throws. A sign failure logs WARN "cold-path PQC sign failed; row
// stays hybrid-pending", an attach failure "cold-path PQC attach_attestation_pqc_signature
// failed; row stays hybrid-pending" (or the revocation or key one), each with the id field
// (`attestation_id`, `revocation_id` or `key_id`) and `error`. A key record's attach also
// stores the signer's ML-DSA-65 public key; the other two kinds' attester records hold it.
// A success logs nothing.
void cold_path_pqc_sign(const ColdPathCompletion& completion) noexcept;

}  // namespace fenra::engine
