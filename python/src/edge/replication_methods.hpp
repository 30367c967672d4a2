#pragma once

// The process's edge slot behind the module's plain functions, and the calls of
// Edge.start_replication and of the ReplicationHandle it returns.

#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fenra::py::edge_module {

class EdgeState;
struct HandleCore;

// Makes `state` the edge that the module's plain functions act on; the slot holds it weakly, so
// it never keeps an edge alive. init_edge_runtime calls it once the edge is built.
void install_current_edge(const std::shared_ptr<EdgeState>& state);
// {dest or "all": 0}; the error of current_edge.
std::map<std::string, std::uint64_t> queue_depth(std::optional<std::string> dest);

// Edge.start_replication on one Edge object (Edge is closed: RuntimeError). A new
// ReplicationHandle, or null with its Python error set. With the interpreter lock.
class ReplicationStart {
 public:
  explicit ReplicationStart(PyObject* self) : self_(self) {}
  PyObject* start(PyObject* peers, PyObject* cadence_seconds, PyObject* key_publish_set,
                  PyObject* occurrence_publish_set, PyObject* publish_sets_by_kind);

 private:
  PyObject* self_;
};

// The calls of one ReplicationHandle, made on the thread that created it (else RuntimeError,
// nothing done). Each converts its arguments with the lock held, then runs its body on the
// edge's runtime with the lock released; bodies of one runtime run one after another.
class ReplicationCalls {
 public:
  explicit ReplicationCalls(PyObject* self);
  void kick(std::optional<std::string> peer_key_id);
  void register_peer(std::string peer_key_id, std::string kind);
  void remove_peer(std::string peer_key_id, std::string kind);
  PyObject* set_peers(PyObject* desired);  // None, or null with the Python error set
  void pull_subject_testimony(std::string peer_key_id, std::string subject_key_id);
  std::size_t registered_count();
  PyObject* no_route_backoff();  // a new list, or null with the Python error set
  void set_no_route_backoff_cap(double cap_secs);
  void stop();

 private:
  std::shared_ptr<HandleCore> core_;
};

// Adds the ReplicationHandle class to `module`; -1 with a Python error set.
int register_replication_handle(PyObject* module);

}  // namespace fenra::py::edge_module

namespace fenra::py::result {
// A new dict of str to int.
PyObject* count_map(std::map<std::string, std::uint64_t>&& counts);
}  // namespace fenra::py::result
