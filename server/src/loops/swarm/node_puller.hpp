#pragma once

// Sealed content on a serving node: the chunk source its Edge answers peers' fetches from, and
// the blob puller that fetches the bytes replicated rows reference.
//
// Ownership: the NodePuller owns the pull queue and the puller thread; dropping it closes the
// queue, and the puller drains it and joins (jobs still running end on their own). The pull
// sink holds the queue weakly, so a sink outliving the puller offers nothing.
// Threads: the sink is callable from any thread; it blocks only to verify and store a receipt row.

#include <functional>
#include <memory>

namespace fenra::engine {
class EngineHandle;
class AdoptEngine;
}
namespace fenra::records {
struct Attestation;
}
namespace fenra::federation {
class FederationDirectory;
class StreamReceiptStore;
}
namespace fenra::edge {
class Edge;
class BlobChunkSource;
namespace blob_swarm {
class BlobEvictor;
class BlobPuller;
class PullQueue;
class ParkedDagKeyRegister;
class RevocationRegister;
}  // namespace blob_swarm
}  // namespace fenra::edge

namespace fenra::server::loops::swarm {

// The engine's stored blobs, served to a peer only when it stands in the blob's audience and
// refused Withdrawn once `revocations` holds every reference to them withdrawn. Throws
// base::Error when the engine holds no blob store.
std::shared_ptr<const edge::BlobChunkSource> node_chunk_source(
    const engine::EngineHandle& engine,
    std::shared_ptr<const edge::blob_swarm::RevocationRegister> revocations = nullptr);

// The engine as sealed content sees it: its blob store, its directory and its self collectives,
// for the adoption of pulled bytes and the admission of replicated key-grant sets. Throws
// base::Error when the engine holds no blob store. `engine` outlives the view.
std::shared_ptr<const engine::AdoptEngine> node_engine_view(const engine::EngineHandle& engine);

// The engine-backed evictor of revoked blobs: each eviction retracts this node's holds_bytes
// claims for the blob, then deletes its bytes (the engine's evict_blob, stamped with the current
// time); a refusal is answered as its text and the bytes stay. `engine` outlives the evictor.
std::shared_ptr<edge::blob_swarm::BlobEvictor> node_blob_evictor(
    const engine::EngineHandle& engine);

class NodePuller {
 public:
  // Starts the puller over the engine's blob store, signing this node's holding claims with the
  // engine's signer, adopting sealed bytes through the engine and filing this node's custody
  // reports through the engine's put_custody_ack. Throws base::Error when the
  // engine holds no blob store. `engine` outlives the puller.
  static std::unique_ptr<NodePuller> start(const engine::EngineHandle& engine,
                                           const edge::Edge& edge);
  ~NodePuller();

  // The replication runtime's pull sink. A receipt row is stored here at once (a verify and
  // one write); every other row is offered to the queue.
  std::function<void(const records::Attestation&)> sink() const;
  // The puller's parked sealed-DAG pulls, for the replication runtime to wake on admitted
  // key-grant sets.
  const std::shared_ptr<edge::blob_swarm::ParkedDagKeyRegister>& key_register() const;

 private:
  NodePuller() = default;
  std::shared_ptr<edge::blob_swarm::PullQueue> queue_;
  std::unique_ptr<edge::blob_swarm::BlobPuller> puller_;
  std::shared_ptr<edge::blob_swarm::ParkedDagKeyRegister> key_register_;
  // Where replicated receipts are stored and verified; none: they are not kept.
  std::shared_ptr<const federation::StreamReceiptStore> receipts_;
  std::shared_ptr<const federation::FederationDirectory> directory_;
};

}  // namespace fenra::server::loops::swarm
