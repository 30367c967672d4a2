#pragma once

// The two shared steps of every signed, federation-tier attestation this node builds: stamping
// the envelope into the bytes to sign, and assembling the signed row from them. Signing happens
// between the two, in the caller, so the same steps serve the node's own signer, a caller's
// LocalSigner and an actor's signer.
//
// Invariant: every typed column a reader could tamper with is bound into the signed bytes. The
// envelope carries a mirror of the row's typed columns under `row`, and the row's instants are
// read back out of the signed envelope; assembly never samples a clock. Both steps are pure
// computations: no lock, no store access, safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/envelope_core.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::records {
struct HybridSignature;
}

namespace fenra::engine {

// The request of one emission. After stamp_and_canonicalize it holds exactly what was signed.
using records::EmitAttestationInput;

// The request engine code builds for its own rows: no subject, expiry, weight or further
// subjects. Cannot fail.
EmitAttestationInput emit_input(std::string attestation_type, records::EnvelopeCore envelope,
                                std::string cohort_scope);

struct AssembledAttestation {
  records::Attestation row;
  std::string attestation_id;
  std::string attesting_key_id;
  // The stamped envelope's `dimension` is exactly "consent:replication:v1".
  bool is_consent_grant = false;
};

// Completes `request` in place (asserted_at, millisecond expiry, a fresh attestation id, the
// row mirror) and returns the RFC 8785 bytes of its envelope: the only bytes that are signed.
// Throws FederationError.
std::string stamp_and_canonicalize(EmitAttestationInput& request, std::string_view signer_key_id,
                                   base::Instant now);
// stamp_and_canonicalize at the current UTC time, for signers that stamp their rows with the
// wall clock rather than an engine's clock.
std::string stamp_and_canonicalize_now(EmitAttestationInput& request,
                                       std::string_view signer_key_id);

// Checks the stamped request against the bytes that were signed and builds the row. Throws
// FederationError; writes nothing.
AssembledAttestation assemble(std::string_view signer_key_id, std::string_view canonical_bytes,
                              const records::HybridSignature& signature,
                              const EmitAttestationInput& request);

using federation::format_rfc3339_millis;
using federation::truncate_to_millis;

// The text a JSON writer prints for a finite double: the shortest decimal that reads back as
// the same value, with ".0" on integral values ("1.0", "0.25", "1e20", "1.5e-7").
std::string json_double_text(double value);

// Each element must be a canonical lower-case key id; throws FederationError (InvalidArgument).
void validate_canonical_id(std::string_view key_id);

}  // namespace fenra::engine
