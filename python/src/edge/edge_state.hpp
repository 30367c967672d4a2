#pragma once

// The native state behind one fenra_edge.Edge object: whatever init_edge_runtime built and must
// keep alive for the edge's life (the engine's capsules, the transports, the Edge). Owned by the
// Python object. close() or the object's release, whichever comes first, stops it with the
// interpreter lock released (its threads are joined there) and then lets it go with the lock
// held (it holds Python objects).

#include <Python.h>

#include <memory>

namespace fenra::edge {
class Edge;
}
namespace fenra::edge::transport {
class PeerBundleStore;
class MeshTransport;
}
namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::federation::capsule {
struct AsyncExecutorHandle;
}

namespace fenra::py::edge_module {

class EdgeState {
 public:
  virtual ~EdgeState() = default;
  // Ends and joins every thread the state runs; idempotent. Needs no interpreter lock.
  virtual void stop() {}
  virtual const fenra::edge::Edge& edge() const = 0;
  // The engine's executor, on whose runtime the edge's blocking work runs, and the capsule
  // object that keeps it valid (borrowed; alive as long as this state).
  virtual std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor() const = 0;
  virtual PyObject* executor_capsule() const = 0;
  // The mesh transport's peer bundle store; null when the edge runs no mesh transport.
  virtual std::shared_ptr<edge::transport::PeerBundleStore> peer_bundles() const { return nullptr; }
  // The engine's federation directory the edge was built over.
  virtual std::shared_ptr<const federation::FederationDirectory> directory() const = 0;
  // The mesh transport; null when the edge runs none.
  virtual std::shared_ptr<edge::transport::MeshTransport> mesh_transport() const { return nullptr; }
};

// The state of a live Edge object, shared for the length of one call; throws PendingError
// (RuntimeError) "Edge is closed" once close() ran. Safe without the interpreter lock.
std::shared_ptr<EdgeState> state_of(PyObject* self);

// A new Edge object sharing `state`, or null with a Python error set. Called with the lock.
PyObject* wrap_edge(std::shared_ptr<EdgeState> state);

// The Edge class object (borrowed; created on first use, null with an exception set when
// creation failed): what other surfaces check an `edge` argument against before state_of.
PyObject* edge_class();

}  // namespace fenra::py::edge_module
