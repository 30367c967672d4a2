/*
 * Turns attestation requests into signed rows and stores them in the directory. Each path derives
 * the attester's key id, stamps and canonicalizes the request, signs those bytes and passes them
 * on to assembly; one variant stops there and returns the row unstored. The order is fixed,
 * because the signature has to cover the stamped bytes. Once a row is stored, a consent grant made
 * under the node's own key also runs the caller's consent sweep, which cannot change the result.
 */
#include "fenra/engine/emit.hpp"

#include <exception>
#include <span>
#include <string>
#include <utility>

#include "fenra/base/log.hpp"
#include "fenra/engine/envelope_reading.hpp"
#include "fenra/engine/hybrid_signing.hpp"
#include "fenra/federation/admission/withdraws_envelope.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/hybrid_signature.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {
namespace {

using records::FederationError;

constexpr std::string_view kLogTarget = "fenra_persist::engine";

// A view over the text's own memory, valid only as long as that text lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Prefixes the failure with the calling operation, as in "emit_attestation_self derive key_id:
// ...", so the message tells which path failed.
std::string self_key_id(const EngineServices& services, std::string_view operation) {
  try {
    return federation_key_id_of(services);
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(operation) + " derive key_id: " + error.what());
  }
}

// Signs through the services, with no explicit LocalSigner. what_needs_it completes the error
// text: "emit" for a stored emission, "row" for one that is only assembled.
records::HybridSignature self_sign(const EngineServices& services, std::string_view bytes,
                                   std::string_view operation, std::string_view what_needs_it) {
  try {
    return sign_hybrid(services, bytes_of(bytes));
  } catch (const base::Error& error) {
    throw FederationError::backend(std::string(operation) + " sign_hybrid: " + error.what() +
                                   " — a conformant federation-tier " + std::string(what_needs_it) +
                                   " requires a composed hybrid (Ed25519 + ML-DSA-65) signer "
                                   "(VR 5.3.2.4.3.1)");
  }
}

}  // namespace

// Signs with the signer passed in, not the one held by services. The key id is derived from that
// same signer, so attester and signature belong together, and the bytes signed are the ones handed
// to assembly.
std::string emit_attestation(const EngineServices& services, const records::LocalSigner& signer,
                             EmitAttestationInput request, const ConsentSweep& consent_sweep) {
  // The derived key id, never the signer's bare alias, names the row's attester and scrubber.
  const std::string key_id = derive_key_id(signer);
  const base::Instant now = services.clock();
  const std::string bytes = stamp_and_canonicalize(request, key_id, now);
  records::HybridSignature signature;
  try {
    signature = signer.sign_hybrid(bytes_of(bytes));
  } catch (const base::Error& error) {
    throw FederationError::backend(
        std::string("emit_attestation sign_hybrid: ") + error.what() +
        " — a conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer "
        "(VR 5.3.2.4.3.1)");
  }
  return emit_attestation_assemble(services, key_id, bytes, signature, request, consent_sweep);
}

// Takes both the key id and the signature from services, for callers that have no LocalSigner to
// pass.
std::string emit_attestation_self(const EngineServices& services, EmitAttestationInput request,
                                  const ConsentSweep& consent_sweep) {
  const std::string key_id = self_key_id(services, "emit_attestation_self");
  const base::Instant now = services.clock();
  const std::string bytes = stamp_and_canonicalize(request, key_id, now);
  const records::HybridSignature signature =
      self_sign(services, bytes, "emit_attestation_self", "emit");
  return emit_attestation_assemble(services, key_id, bytes, signature, request, consent_sweep);
}

// Prefers the local signer and falls back to the services' own signing. emitting_node_key_id
// repeats this choice and must change with it, or the consent check would compare grants with a
// key the node does not emit under.
std::string emit_attestation_as_node(const EngineServices& services, EmitAttestationInput request,
                                     const ConsentSweep& consent_sweep) {
  if (services.local_signer)
    return emit_attestation(services, *services.local_signer, std::move(request), consent_sweep);
  return emit_attestation_self(services, std::move(request), consent_sweep);
}

std::string emitting_node_key_id(const EngineServices& services) {
  if (services.local_signer) return derive_key_id(*services.local_signer);
  return federation_key_id_of(services);
}

// Builds and signs the row without storing it, so no directory write and no consent sweep take
// place.
records::Attestation assemble_attestation_self(const EngineServices& services,
                                               EmitAttestationInput request) {
  const std::string key_id = self_key_id(services, "assemble_attestation_self");
  const base::Instant now = services.clock();
  const std::string bytes = stamp_and_canonicalize(request, key_id, now);
  const records::HybridSignature signature =
      self_sign(services, bytes, "assemble_attestation_self", "row");
  return assemble(key_id, bytes, signature, request).row;
}

// The shared last step of the emit paths. The signature must have been made over exactly
// canonical_bytes. If the store fails, the error propagates and no sweep runs.
std::string emit_attestation_assemble(const EngineServices& services,
                                      std::string_view signer_key_id,
                                      std::string_view canonical_bytes,
                                      const records::HybridSignature& signature,
                                      const EmitAttestationInput& request,
                                      const ConsentSweep& consent_sweep) {
  AssembledAttestation assembled = assemble(signer_key_id, canonical_bytes, signature, request);
  services.directory->put_attestation_authored(records::SignedAttestation{assembled.row});

  // Chokepoint (c): a consent grant this node authored may cover rows already waiting at the
  // local tier. The row is stored by now; nothing here may change the emission's result. "This
  // node" is the key its emissions stand under, the one the sweep looks grants up by.
  if (assembled.is_consent_grant && consent_sweep) {
    std::string node_key_id;
    try {
      node_key_id = emitting_node_key_id(services);
    } catch (const base::Error&) {
      // With no node key there is nothing to compare the grant with, so the sweep is skipped and
      // the stored row's id is still returned.
      return assembled.attestation_id;
    }
    // A grant signed by some other key, such as a different signer passed to emit_attestation,
    // does not start the sweep.
    if (node_key_id == assembled.attesting_key_id) {
      try {
        consent_sweep();
      } catch (const std::exception& error) {
        base::log::warn(kLogTarget,
                        "emit_attestation_assemble: consent-sweep chokepoint (c) failed; backlog "
                        "self-heals at the next chokepoint",
                        {{"error", std::string_view(error.what())}});
      }
    }
  }
  return assembled.attestation_id;
}

// Emits a withdrawal of the named attestation at the federation tier. Its envelope goes through
// parse_envelope_core like outside input, so it is held to the same reading rules.
std::string emit_withdraws(const EngineServices& services, const records::LocalSigner& signer,
                           const std::string& attestation_id,
                           const std::string& attestation_type) {
  EmitAttestationInput input = emit_input(
      "withdraws",
      parse_envelope_core(base::json::Value(
          federation::admission::withdraws_envelope(attestation_id, attestation_type))),
      "federation");
  return emit_attestation(services, signer, std::move(input), ConsentSweep{});
}

}  // namespace fenra::engine
