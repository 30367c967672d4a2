#pragma once

// The relay roles: the trace batch handler that makes an edge a receiving endpoint for the trace
// batches peers send it, and a relay edge of the lens's own over the engine's SQLite store.
//
// Threads: an attachment's receive task runs on the engine's blocking pool and stores one batch
// at a time, in the order the edge delivered them; a relay's edge run loop runs on a thread of
// its own until its shutdown signal.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::engine {
class EngineHandle;
}
namespace fenra::edge {
class Edge;
class EdgeTransport;
}  // namespace fenra::edge

namespace fenra::lens {

// The opaque event kind of one trace batch.
inline constexpr std::uint32_t kAccordEventsBatchKind = 0x00050001;

// Subscribes to trace batches on `edge` and starts the receive task that hands each one to the
// engine's batch ingest (full verification, nothing scrubbed). The task ends, silently, once the
// edge has dropped the subscription and the queued batches are stored. Returns the subscription
// id.
std::uint64_t attach_trace_batch_handler(std::shared_ptr<const engine::EngineHandle> engine,
                                         const edge::Edge& edge);

class RelayError : public base::Error {
 public:
  enum class Kind { SqliteRequired, LoadRelaySigner, EdgeTransport, EdgeFailed, EdgeRuntimeTask };
  RelayError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

struct RelaySettings {
  std::string key_id;    // the relay signer's federation key id
  std::string seed_dir;  // holds "ed25519.seed" and, optionally, "ml_dsa_65.seed"
  // The edge's one transport, built by the caller.
  std::shared_ptr<edge::EdgeTransport> transport;
};

class RelayRuntime {
 public:
  struct Impl;
  explicit RelayRuntime(std::unique_ptr<Impl> impl);
  RelayRuntime(RelayRuntime&&) noexcept;
  RelayRuntime& operator=(RelayRuntime&&) noexcept;
  // Without a shutdown: signals the run loop and waits for it (never left running).
  ~RelayRuntime();

  // Signals the run loop, waits for it to end (no time limit) and reports how it ended. A
  // second call does nothing. Throws RelayError (EdgeFailed, EdgeRuntimeTask).
  void shutdown();

 private:
  std::unique_ptr<Impl> impl_;
};

// In order: the SQLite-backend check, the relay signer from the seed directory, the edge over
// the engine's store with the given transport, the trace batch handler, the run loop. A failure
// releases everything built before it. Throws RelayError.
RelayRuntime start_relay(std::shared_ptr<const engine::EngineHandle> engine,
                         const RelaySettings& settings);

// A relay on a mesh transport of its own: a TCP server section on the listen address and one
// TCP client section per bootstrap peer.
struct MeshRelaySettings {
  std::string key_id;
  std::string seed_dir;
  // Holds the transport identity ("transport_identity"), made on first use and kept, as an
  // edge's identity path does.
  std::string identity_path;
  std::string listen_ip;  // a literal IP address, an IPv6 one in brackets
  std::uint16_t listen_port = 0;
  std::vector<std::pair<std::string, std::uint16_t>> bootstrap_peers;
};

struct MeshRelay {
  RelayRuntime runtime;
  std::array<std::uint8_t, 32> x25519_public{};
  std::array<std::uint8_t, 32> ed25519_public{};
  std::optional<std::array<std::uint8_t, 16>> destination;
};

// start_relay's steps with the mesh transport in place of the caller's: the SQLite check and
// the signer first, then the transport (RelayError EdgeTransport when it cannot start), the
// edge, the handler, the run loop. Throws RelayError.
MeshRelay start_mesh_relay(std::shared_ptr<const engine::EngineHandle> engine,
                           const MeshRelaySettings& settings);

}  // namespace fenra::lens
