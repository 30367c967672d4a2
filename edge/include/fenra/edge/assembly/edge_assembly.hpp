#pragma once

// The last steps of the edge's initialisation: the edge configuration from the options and the
// per-mode presets, and the Edge built from the engine's parts and the transports. Nothing here
// starts anything; the built edge is idle until its run loop is started.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/edge.hpp"

namespace fenra::federation {
class BlobStorage;
}
namespace fenra::engine::capsules {
struct QueueBackend;
}

namespace fenra::edge::assembly {

// The per-mode presets, indexed by agent mode (client, proxy, server).
struct AgentPresets {
  std::uint64_t disk_budget_bytes = 0;
  std::uint8_t trust_recursion_depth = 0;
  std::uint32_t capacity = 0;
  bool mode_flag = false;
};
AgentPresets agent_presets(AgentMode mode);

// The edge configuration: the defaults (a fresh instance label), the hybrid policy and the
// agent mode; `presets` receives the mode's presets with the disk budget and trust recursion
// depth the options give in their place.
EdgeConfig edge_config_for(const EarlyChecks& checks, const InitOptions& options,
                           AgentPresets& presets);

// The outbound queue over the engine backend the queue capsule carries (PostgreSQL when it has
// one, else SQLite).
std::shared_ptr<federation::OutboundQueue> outbound_queue_of(
    const engine::capsules::QueueBackend& backend);

// The blob store over the same engine backend.
std::shared_ptr<const federation::BlobStorage> blob_storage_of(
    const engine::capsules::QueueBackend& backend);

struct EdgeParts {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<federation::OutboundQueue> queue;
  std::shared_ptr<const records::LocalSigner> author_signer;
  std::shared_ptr<const federation::TrustScoring> trust_scoring;  // may be null
  std::vector<std::shared_ptr<EdgeTransport>> transports;
  EdgeConfig config;
  // The node's federation key id, as its transports announce it; empty: the author signer's
  // own key id names the edge.
  std::string federation_key_id;
  // What peers' chunk fetches and whole-content fetches are answered from; null: they are
  // dropped unanswered.
  std::shared_ptr<const BlobChunkSource> blob_chunk_source;
  // Arms scope-native addressing with this convergence window for superseded epochs; the
  // build then needs the mesh transport among `transports` and a chunk source that answers
  // chunk scopes. None: the edge is built without scope addressing.
  std::optional<std::chrono::seconds> scope_native_convergence;
  // The key ids of the node's canonical bootstrap peers: a hard removal of one through the
  // foreign surface is refused.
  std::vector<std::string> canonical_bootstrap_peers;
};

// Throws InitRefusal (Runtime) "Edge::build: {e}" with the builder's refusal.
Edge build_edge(EdgeParts parts);

}  // namespace fenra::edge::assembly
