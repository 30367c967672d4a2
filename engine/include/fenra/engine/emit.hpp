#pragma once

// Attestation emission: the one road by which this node authors a federation-tier attestation.
// The row is stamped, hybrid-signed (Ed25519 and ML-DSA-65; never one half alone), assembled and
// written through the directory's authored, admission-gated write. When the row is a
// replication consent grant of this node, the consent sweep runs inline (chokepoint (c)) before
// the call returns; its failure is logged and never changes the emission's result.
//
// Blocking: the directory write, signing by a hardware or post-quantum signer and the sweep
// block the calling thread, so async callers run these on the blocking pool. No lock is held.

#include <functional>
#include <string>

#include "fenra/engine/attestation_assembly.hpp"

namespace fenra::records {
class LocalSigner;
struct Attestation;
struct HybridSignature;
}  // namespace fenra::records

namespace fenra::engine {
struct EngineServices;
}

namespace fenra::engine {

// Runs the consent sweep once; throws on failure. The engine binds it to its own sweep; an
// empty one runs none (an engine whose sweep cannot run, e.g. without a software identity).
using ConsentSweep = std::function<void()>;

// Signs with `signer` (attesting key id = format_key_id of its label and Ed25519 key) and
// stores. Returns the new attestation id; throws FederationError.
std::string emit_attestation(const EngineServices& services, const records::LocalSigner& signer,
                             EmitAttestationInput request, const ConsentSweep& consent_sweep);

// Stores the federation-tier `withdraws` by which `signer` retracts one of its own rows
// (attestation id and type), stamped by services.clock; no consent sweep follows it. Returns the
// new id; throws FederationError when it is not signed or not admitted.
std::string emit_withdraws(const EngineServices& services, const records::LocalSigner& signer,
                           const std::string& attestation_id, const std::string& attestation_type);

// Signs with the engine's own composed signer under the node's federation key id and stores.
std::string emit_attestation_self(const EngineServices& services, EmitAttestationInput request,
                                  const ConsentSweep& consent_sweep);

// This node's own emission as the directory knows the node: under its hybrid identity
// (`services.local_signer`, from which the node key id is derived) when the engine holds one,
// else the composed emission of emit_attestation_self. An engine opened on its key store
// composes a classical signer that is no Ed25519 key (a P-256 platform key), under which the
// composed emission can neither name nor sign the row.
std::string emit_attestation_as_node(const EngineServices& services, EmitAttestationInput request,
                                     const ConsentSweep& consent_sweep);

// The key id emit_attestation_as_node signs under: derive_key_id of the hybrid identity when the
// engine holds one, else federation_key_id_of (and its records::EngineSignError).
std::string emitting_node_key_id(const EngineServices& services);

// As emit_attestation_self, but returns the signed row without storing it; no sweep runs.
records::Attestation assemble_attestation_self(const EngineServices& services,
                                               EmitAttestationInput request);

// Assembles, stores through the authored write and runs chokepoint (c). Returns the id.
std::string emit_attestation_assemble(const EngineServices& services,
                                      std::string_view signer_key_id,
                                      std::string_view canonical_bytes,
                                      const records::HybridSignature& signature,
                                      const EmitAttestationInput& request,
                                      const ConsentSweep& consent_sweep);

}  // namespace fenra::engine
