/*
 * Reads the blob and receipt stores off the engine's backend and builds the group content store
 * from them. The store also gets the directory, the local signer and a callback that emits key
 * grant sets, so it can serve calls after the function has returned.
 */
#include "node/content_sides.hpp"

#include <stdexcept>
#include <utility>

#include "fenra/edge/files/content_store.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/federation/blob/stream_receipts.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::node {

std::shared_ptr<const fenra::federation::BlobStorage> engine_blob_storage(const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  return parts.backend->blob_storage();
}

std::shared_ptr<const fenra::federation::StreamReceiptStore> engine_receipt_store(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  return parts.backend->stream_receipts();
}

std::shared_ptr<const edge::files::PersistGroupContentStore> engine_content_store(
    const engine::EngineHandle& engine, std::shared_ptr<const fenra::federation::BlobStorage> storage,
    const engine::EngineServices& grant_services, std::function<std::string()> node_key_id) {
  const engine::EngineParts& parts = engine.parts();
  edge::files::ContentStoreParts store;
  // Copied, not moved: the same pointer goes into the callback below, and moving it here would
  // leave that capture null.
  store.storage = storage;
  store.directory = grant_services.directory;
  store.signer = parts.local_signer;
  const std::shared_ptr<const records::LocalSigner> signer = parts.local_signer;
  // The engine resolved its minter sentinel when it was built, before it served any call.
  store.emit_key_grant_set = [services = grant_services, storage = std::move(storage),
                              signer](const fenra::federation::key_grants::KeyGrantAxis& axis) {
    // Built anew on each call from the captured copies. The emitter takes the storage by reference
    // and the signer as a raw pointer, so the captured shared pointers are what keep both alive.
    const engine::KeyGrantEmitter emitter{services, *storage, {}, {}, signer.get()};
    engine::emit_key_grant_set(emitter, axis);
  };
  store.node_key_id = std::move(node_key_id);
  return std::make_shared<const edge::files::PersistGroupContentStore>(std::move(store));
}

}  // namespace fenra::server::node
