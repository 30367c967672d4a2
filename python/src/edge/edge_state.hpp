#pragma once

// The native state behind one fenra_edge.Edge object: whatever init_edge_runtime built and must
// keep alive for the edge's life (the engine's capsules, the transports, the Edge). Owned by the
// Python object; destroyed, with the interpreter lock held, by close() or by the object's
// release, whichever comes first.

#include <Python.h>

#include <memory>

namespace fenra::py::edge_module {

class EdgeState {
 public:
  virtual ~EdgeState() = default;
};

// A new Edge object owning `state`, or null with a Python error set. Called with the lock.
PyObject* wrap_edge(std::unique_ptr<EdgeState> state);

}  // namespace fenra::py::edge_module
