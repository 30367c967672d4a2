// The module's plain functions over the process's current edge (the edge library's slot):
// init_edge_runtime installs the Edge it built there, and each function starts from it.

#include <memory>

#include "fenra/base/error.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/edge_slot.hpp"

#include "binding/pending_error.hpp"
#include "edge/edge_state.hpp"
#include "edge/replication_methods.hpp"

namespace fenra::py::edge_module {

void install_current_edge(const std::shared_ptr<EdgeState>& state) {
  // The edge library's slot holds the Edge weakly through the state that owns it, so the slot
  // never keeps an edge alive and a dropped Edge object ends it.
  edge::install_current_edge(std::shared_ptr<const edge::Edge>(state, &state->edge()));
}

std::map<std::string, std::uint64_t> queue_depth(std::optional<std::string> dest) {
  std::shared_ptr<const edge::Edge> edge;
  try {
    edge = edge::current_edge();
  } catch (const base::Error& e) {
    throw PendingError{ExcClass::kRuntimeError, e.message()};
  }
  // No queue is read: the count is 0 for the destination (or "all") while an edge is live.
  return {{dest ? std::move(*dest) : std::string("all"), 0}};
}

}  // namespace fenra::py::edge_module

namespace fenra::py::result {

PyObject* count_map(std::map<std::string, std::uint64_t>&& counts) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, count] : counts) {
    PyObject* value = PyLong_FromUnsignedLongLong(count);
    if (value == nullptr || PyDict_SetItemString(dict, key.c_str(), value) < 0) {
      Py_XDECREF(value);
      Py_DECREF(dict);
      return nullptr;
    }
    Py_DECREF(value);
  }
  return dict;
}

}  // namespace fenra::py::result
