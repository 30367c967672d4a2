#pragma once

// The relay roles: the trace batch handler that makes an edge a receiving endpoint for the trace
// batches peers send it, and a relay edge of the lens's own over the engine's SQLite store.
//
// Threads: an attachment's receive task runs on the engine's blocking pool and stores one batch
// at a time, in the order the edge delivered them; a relay's edge run loop runs on a thread of
// its own until its shutdown signal.

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace fenra::lens
