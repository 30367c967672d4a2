#include "fenra/engine/announcing_signer.hpp"

#include "fenra/base/error.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::engine {

using federation::BlobError;

const records::LocalSigner& announcing_signer(
    const std::shared_ptr<const records::LocalSigner>& signer,
    const std::function<std::string()>& node_key_id) {
  if (!signer) throw BlobError::no_hybrid_announcer();
  if (node_key_id) {
    std::string node;
    try {
      node = node_key_id();
    } catch (const base::Error& failure) {
      throw BlobError::backend(std::string("announcing signer: node key: ") + failure.what());
    }
    require_attester_signer(*signer, node);
  }
  return *signer;
}

const records::LocalSigner& announcing_signer(const EngineServices& services) {
  return announcing_signer(services.local_signer,
                           [&services] { return federation_key_id_of(services); });
}

}  // namespace fenra::engine
