// The two emit doors: one signed, federation-tier attestation per call, authored by the engine
// under its signer's derived key id (the caller never names the attester). `emit_attestation`
// signs with the engine's LocalSigner, `emit_attestation_self` with its composed signer, whose
// Ed25519 half may be hardware-held.
//
// A consent grant of this node emitted here runs the consent sweep before the door returns; an
// engine without a local software signing identity runs none, and its grant waits for the
// sweep's next trigger.

#include <string>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/codecs/emit_attestation_input.hpp"
#include "fenra/engine/consent_sweep.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/federation_identity.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_store.hpp"
#include "persist/record_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

records::EmitAttestationInput decode_emit_input(const std::string& input_json) {
  try {
    return codecs::read_emit_attestation_input_text(input_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("EmitAttestationInput JSON decode: ") + error.what());
  }
}

// The store learns this node's key id before the emission; the outcome never stops the call.
EngineStore emit_store(const engine::EngineHandle& h) {
  EngineStore store = engine_store(h);
  const engine::EngineParts& parts = h.parts();
  engine::ensure_node_key_id(store.services, [&](const std::string& key_id) {
    parts.backend->set_node_key_id(key_id);
  });
  return store;
}

}  // namespace

std::string emit_attestation(engine::EngineHandle& h, const std::string& input_json) {
  records::EmitAttestationInput input = decode_emit_input(input_json);
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "emit_attestation requires a PQC-configured local signer (construct "
                              "the engine with local_pqc_key_id + local_pqc_key_path)");
  }
  const EngineStore store = emit_store(h);
  return engine::emit_attestation(store.services, *signer, std::move(input),
                                  engine::emission_consent_sweep(store.services));
}

std::string emit_attestation_self(engine::EngineHandle& h, const std::string& input_json) {
  records::EmitAttestationInput input = decode_emit_input(input_json);
  const EngineStore store = emit_store(h);
  return engine::emit_attestation_self(store.services, std::move(input),
                                       engine::emission_consent_sweep(store.services));
}

}  // namespace fenra::py::persist_engine
