// The self occurrence door: this node published as a content-only occurrence of its owner,
// signed by its LocalSigner, which must be the node identity and carry an ML-DSA-65 key, and
// admitted through the same signed door as an occurrence another node sends.

#include <memory>
#include <string>
#include <utility>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/envelope_signed.hpp"
#include "fenra/engine/content_occurrence.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"
#include "persist/registration_methods.hpp"

namespace fenra::py::persist_engine {

std::string publish_self_occurrence(engine::EngineHandle& h, const std::string& identity_key_id,
                                    const std::string& device_class,
                                    const std::optional<std::string>& valid_until_iso) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              "publish_self_occurrence requires a LocalSigner to hybrid-sign the "
                              "occurrence (\u00a720.3); "
                              "this engine has none");
  }
  // The node identity construction derived from the LocalSigner: the id the occurrence is
  // published under and its attester.
  engine::require_attester_signer(*signer, node_identity(h));
  std::optional<base::Instant> valid_until;
  if (valid_until_iso) {
    try {
      valid_until = base::parse_rfc3339(*valid_until_iso);
    } catch (const base::InstantParseError& e) {
      throw engine::EngineError(
          engine::EngineError::Kind::kInvalidArgument,
          std::string("publish_self_occurrence valid_until_iso parse: ") + e.what());
    }
  }
  const EngineStore store = engine_store(h);
  const records::SignedIdentityOccurrence occurrence = engine::publish_self_occurrence(
      store.services, *store.storage, *signer, identity_key_id, device_class, valid_until);
  return codecs::write_signed_identity_occurrence(occurrence);
}

}  // namespace fenra::py::persist_engine
