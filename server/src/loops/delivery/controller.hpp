#pragma once

// Federation delivery for a host that embeds a node: once the host has built the engine and the
// edge in process, one start builds the delivery runtime, stops at the claim gate on an unclaimed
// node that carries an agent, publishes this node's mesh destination, installs the baked trust
// root, records the node key in the backend, primes the canonical targets, composes the edge's
// replication runtime and spawns the delivery reconcile loop. What it produced is held in one
// set-once process-wide state that lives until the process ends; later starts are no-ops and a
// reprime re-runs only the canonical seeding. The host stops it at its exit (stop_federation_delivery).
//
// Threads: the host threads call in with the interpreter lock released and block until the work
// ran on the delivery runtime; the loop runs on that runtime's blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::engine {
class Runtime;
struct EngineServices;
}  // namespace fenra::engine
namespace fenra::edge {
class Edge;
}
namespace fenra::federation {
class BlobStorage;
}
namespace fenra::edge::replication {
class ReplicationRuntime;
}
namespace fenra::edge::transport {
class MeshTransport;
}

namespace fenra::server::loops::delivery {

inline constexpr std::string_view kDeliveryTarget = "fenra_server::federation_delivery";

// The federation key id the edge signs with (this node's key id as its peers know it).
std::string signer_key_id(const edge::Edge& edge);
// The edge's Reticulum transport; null when it has none.
std::shared_ptr<edge::transport::MeshTransport> mesh_of(const edge::Edge& edge);

struct DeliveryOptions {
  std::optional<std::uint64_t> cadence_seconds;
  bool announce_logger = true;
};

// The number of canonical targets of the installed state (also when it already ran), or 0 when
// the start stopped at the claim gate. `worker_threads` sets the process-wide worker count of
// every delivery runtime built from now on (at least 1).
std::uint64_t start_federation_delivery(const DeliveryOptions& options,
                                        std::optional<std::uint64_t> worker_threads);
// The targets the re-run seeding returned; before a start, what a start returns.
std::uint64_t reprime_federation_delivery(const DeliveryOptions& options);

// Ends what a start left running, before the host's engine and edge go: the reconcile loop is
// signalled and waited for, then the replication runtime is stopped (its rounds and responders
// joined) and let go, so the edge's transport ends with the edge. Idempotent; afterwards starts
// are no-ops and kicks find nothing; the held runtime stays (idle) for one-off work.
void stop_federation_delivery();

bool is_started();
// The delivery runtime; null before a start.
engine::Runtime* held_runtime();
std::optional<std::vector<std::string>> canonical_targets();
bool waiting_for_claim();
// Asks the delivery's replication runtime, and the node's own when one is installed, for a round
// now. Never blocks, never fails.
void kick_delivery_replication(std::string_view reason);

// One delivery reconcile pass: the consent healer, the consent peer set converged into
// `runtime`, then the self re-wrap (emitting its key-grant sets over `storage` when given). The
// consent peers; throws when the convergence fails.
std::set<std::string> delivery_reconcile_pass(
    const engine::EngineServices& services, const std::string& node_key_id,
    edge::replication::ReplicationRuntime& runtime,
    std::shared_ptr<const federation::BlobStorage> storage = nullptr);

}  // namespace fenra::server::loops::delivery
