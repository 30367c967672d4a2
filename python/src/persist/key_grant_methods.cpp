// The engine's key grant doors: re-emitting one axis's set and the pending pass, both
// hybrid-signed by the engine's own LocalSigner, which must be the node identity, and the
// admission of a set another node sent. The store's directory and blob sides are opened over the
// engine's backend for the call.

#include <memory>

#include "fenra/base/error.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/key_grants/admission.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace kg = federation::key_grants;

}  // namespace

std::optional<std::string> emit_key_grant(engine::EngineHandle& h, const std::string& axis_json) {
  kg::KeyGrantAxis axis;
  try {
    axis = kg::decode_key_grant_axis(axis_json);
  } catch (const kg::KeyGrantAxisDecodeError& error) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("KeyGrantAxis JSON decode: ") + error.what());
  }
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::attestation_emission_failed(
        "emit_key_grant requires a LocalSigner to hybrid-sign the set (§14); this engine has "
        "none");
  }
  EngineStore store = engine_store(h);
  engine::require_attester_signer(*signer, node_identity(h));
  return engine::emit_key_grant(store.services, *store.storage, *signer, axis);
}

std::size_t emit_pending_key_grants(engine::EngineHandle& h) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::attestation_emission_failed(
        "emit_pending_key_grants requires a LocalSigner to hybrid-sign the sets (§14); this "
        "engine has none");
  }
  EngineStore store = engine_store(h);
  engine::require_attester_signer(*signer, node_identity(h));
  // Construction resolved the minter sentinel before the engine served any call.
  const engine::KeyGrantEmitter emitter{store.services, *store.storage, {}, {}, signer.get()};
  return static_cast<std::size_t>(engine::emit_pending_key_grants(emitter));
}

std::string apply_replicated_key_grant(engine::EngineHandle& h,
                                       const std::string& signed_key_grant_json) {
  records::SignedAttestation signed_set;
  try {
    signed_set = codecs::read_signed_attestation_text(signed_key_grant_json);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string("SignedKeyGrantSet JSON decode: ") + error.what());
  }
  // Construction resolved the minter sentinel before the engine served any call, so the epoch
  // rows a set is judged against already carry this node's key id.
  EngineStore store = engine_store(h);
  const kg::KeyGrantAdmission admission = kg::apply_replicated_key_grant(
      *store.services.directory, *store.storage, std::move(signed_set));
  return base::json::write_compact(kg::key_grant_admission_json(admission));
}

}  // namespace fenra::py::persist_engine
