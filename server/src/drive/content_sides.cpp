/*
 * Opens the blob store, the receipt store and the group content store over an engine's backend.
 * The first two try Postgres and then SQLite; with neither, blob storage throws while receipts
 * answer null. The content store is put together from a storage, the engine's directory and local
 * signer, and a callback that emits key grants.
 */
#include "drive/content_sides.hpp"

#include <stdexcept>
#include <utility>

#include "fenra/edge/files/content_store.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/postgres/blob/postgres_blob_storage.hpp"
#include "fenra/store/postgres/blob/postgres_stream_receipts.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/blob/sqlite_stream_receipts.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/postgres/backend.hpp"

namespace fenra::server::drive {

std::shared_ptr<const federation::BlobStorage> engine_blob_storage(const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  if (store::postgres::backend_of(parts.backend)) return std::make_shared<store::postgres::PostgresBlobStorage>(store::postgres::backend_of(parts.backend));
  if (store::sqlite::backend_of(parts.backend)) return std::make_shared<store::sqlite::SqliteBlobStorage>(store::sqlite::backend_of(parts.backend));
  throw std::runtime_error("this Engine holds no blob store");
}

std::shared_ptr<const federation::StreamReceiptStore> engine_receipt_store(
    const engine::EngineHandle& engine) {
  const engine::EngineParts& parts = engine.parts();
  if (store::postgres::backend_of(parts.backend)) return std::make_shared<store::postgres::PostgresStreamReceipts>(store::postgres::backend_of(parts.backend));
  if (store::sqlite::backend_of(parts.backend)) return std::make_shared<store::sqlite::SqliteStreamReceipts>(store::sqlite::backend_of(parts.backend));
  return nullptr;
}

std::shared_ptr<const edge::files::PersistGroupContentStore> engine_content_store(
    const engine::EngineHandle& engine, std::shared_ptr<const federation::BlobStorage> storage,
    const engine::EngineServices& grant_services, std::function<std::string()> node_key_id) {
  const engine::EngineParts& parts = engine.parts();
  edge::files::ContentStoreParts store;
  // Copied here because `storage` is moved into the callback below; the content store and the
  // callback then share one blob store.
  store.storage = storage;
  store.directory = parts.services.directory;
  store.signer = parts.local_signer;
  // A named copy for the callback to capture, so that the callback owns a share of the signer.
  const std::shared_ptr<const records::LocalSigner> signer = parts.local_signer;
  // The engine resolved its minter sentinel when it was built, before it served any call.
  store.emit_key_grant_set = [services = grant_services, storage = std::move(storage),
                              signer](const federation::key_grants::KeyGrantAxis& axis) {
    // The emitter is built anew for each call and borrows the storage and the signer; the shared
    // pointers in the closure keep both alive. Without a local signer it gets a null pointer.
    const engine::KeyGrantEmitter emitter{services, *storage, {}, {}, signer.get()};
    engine::emit_key_grant_set(emitter, axis);
  };
  store.node_key_id = std::move(node_key_id);
  return std::make_shared<const edge::files::PersistGroupContentStore>(std::move(store));
}

}  // namespace fenra::server::drive
