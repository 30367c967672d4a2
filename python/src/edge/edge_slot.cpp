// The process's one edge slot: the most recently built Edge, held weakly so that closing or
// dropping the Edge object ends it. The module's plain functions start from current_edge().
//
// Threads: any; readers share the lock, init_edge_runtime alone writes. The lock covers only
// the read or the replacement of the weak reference, never a call's work.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "binding/pending_error.hpp"
#include "edge/edge_state.hpp"
#include "edge/replication_methods.hpp"

namespace fenra::py::edge_module {

namespace {

std::shared_mutex g_slot_mutex;
std::weak_ptr<EdgeState> g_slot;  // guarded by g_slot_mutex

}  // namespace

void install_current_edge(const std::shared_ptr<EdgeState>& state) {
  std::weak_ptr<EdgeState> earlier;
  {
    std::unique_lock lock(g_slot_mutex);
    earlier = std::exchange(g_slot, state);
  }
}

std::shared_ptr<EdgeState> current_edge() {
  std::shared_ptr<EdgeState> edge;
  {
    std::shared_lock lock(g_slot_mutex);
    edge = g_slot.lock();
  }
  if (!edge) {
    throw PendingError{ExcClass::kRuntimeError,
                       "edge runtime not initialized (call init_edge_runtime first)"};
  }
  return edge;
}

std::map<std::string, std::uint64_t> queue_depth(std::optional<std::string> dest) {
  const std::shared_ptr<EdgeState> edge = current_edge();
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
