#pragma once

// The group content store and the blob store it keeps its wraps in, opened over the node's
// engine. The drive and the chat open them the same way; both call these. Opening blocks on
// nothing; the store's calls block on the engine's database.

#include <functional>
#include <memory>
#include <string>

namespace fenra::engine {
class EngineHandle;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::federation {
class BlobStorage;
class StreamReceiptStore;
}
namespace fenra::edge::files {
class PersistGroupContentStore;
}

namespace fenra::server::node {

// The blob store on the engine's own database (PostgreSQL when it runs on one, else SQLite).
// Throws std::runtime_error when the engine holds neither.
std::shared_ptr<const fenra::federation::BlobStorage> engine_blob_storage(const engine::EngineHandle& engine);

// The stream delivery receipts the engine's store keeps; none when its backend keeps none (the
// memory store holds no blobs and so no streams).
std::shared_ptr<const fenra::federation::StreamReceiptStore> engine_receipt_store(
    const engine::EngineHandle& engine);

// The content store over `storage`, the directory of `grant_services` and the engine's local
// signer. Its key grant sets are emitted with `grant_services` (copied: the store outlives the
// call); `node_key_id` names this node and throws when it cannot be derived.
std::shared_ptr<const edge::files::PersistGroupContentStore> engine_content_store(
    const engine::EngineHandle& engine, std::shared_ptr<const fenra::federation::BlobStorage> storage,
    const engine::EngineServices& grant_services, std::function<std::string()> node_key_id);

}  // namespace fenra::server::node
