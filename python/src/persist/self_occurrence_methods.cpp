// The engine's self-occurrence door: this node published, hybrid-signed by its LocalSigner, as a
// device of an identity (normally its owner) that carries the node's content-encryption public
// keys, so that other nodes can wrap keys for it. The occurrence goes through the directory's
// gated door like one received from a peer; the signed record is returned for the host to hand
// on. The store's sides are opened over the engine's backend for the call.

#include <memory>
#include <optional>
#include <string>

#include "fenra/base/error.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/engine/content_occurrence.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

std::string publish_self_occurrence(engine::EngineHandle& h, const std::string& identity_key_id,
                                    const std::string& device_class,
                                    const std::optional<std::string>& valid_until_iso) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "publish_self_occurrence requires a LocalSigner to hybrid-sign the "
                              "occurrence (\u00a720.3); this engine has none");
  }
  engine::require_attester_signer(*signer, engine::derive_key_id(*signer));
  std::optional<base::Instant> valid_until;
  if (valid_until_iso) {
    try {
      valid_until = base::parse_rfc3339(*valid_until_iso);
    } catch (const base::Error& error) {
      throw engine::EngineError(
          engine::EngineError::Kind::kInvalidArgument,
          std::string("publish_self_occurrence valid_until_iso parse: ") + error.what());
    }
  }
  const EngineStore store = engine_store(h);
  return codecs::write_signed_identity_occurrence(engine::publish_self_occurrence(
      store.services, *store.storage, *signer, identity_key_id, device_class, valid_until));
}

}  // namespace fenra::py::persist_engine
