// Edge.start_replication and the ReplicationHandle class: a Python host's steering of the
// replication runtime over its edge's directory and first transport.
//
// Ownership: a handle holds the runtime's shared part (the body mutex and the running runtime,
// absent once stopped) and the engine's executor with the capsule object that keeps it valid.
// The edge holds the runtime too, through the frame routes it was joined to; dropping a handle
// never stops the runtime.
// Threads: a handle answers only on the thread that created it. Each body runs on the engine's
// runtime with the interpreter lock released and holds the body mutex throughout, so the bodies
// of one runtime never interleave and a call made during stop() sees the runtime stopped.

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "binding/frame.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/replication_methods.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/error.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/replication/edge_join.hpp"
#include "fenra/edge/replication/runtime.hpp"

namespace fenra::py::edge_module {

namespace rep = fenra::edge::replication;
using Pairs = std::vector<std::pair<std::string, rep::EnvelopeKind>>;

// The running part behind one runtime's handles.
struct ReplicationShared {
  std::mutex mutex;                          // held by every body for its whole length
  std::shared_ptr<rep::ReplicationRuntime> running;  // guarded by mutex; null once stopped
};

struct HandleCore {
  std::shared_ptr<ReplicationShared> shared;
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor;
  Ref executor_capsule;  // released with the interpreter lock held (the object's dealloc)
  std::thread::id owner;
};

namespace {

constexpr const char* kStopped = "replication runtime is stopped";

struct HandleObject {
  PyObject_HEAD
  HandleCore* core;
};

rep::EnvelopeKind parse_kind(const std::string& token) {
  try {
    return rep::parse_envelope_kind(token);
  } catch (const base::Error& e) {
    throw PendingError{ExcClass::kValueError, e.what()};
  }
}

// A sequence (not a str) of 2-tuples of str, or null with the argument error naming `param`.
bool to_pairs(const char* fn, const char* param, PyObject* value,
              std::vector<std::pair<std::string, std::string>>& out) {
  constexpr const char* kExpected = "a sequence of (str, str) tuples";
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    argument_type_error(fn, param, kExpected, value);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2 ||
        !PyUnicode_Check(PyTuple_GetItem(item.get(), 0)) ||
        !PyUnicode_Check(PyTuple_GetItem(item.get(), 1))) {
      argument_type_error(fn, param, kExpected, item.get());
      return false;
    }
    std::string peer;
    std::string kind;
    if (!to_string(fn, param, PyTuple_GetItem(item.get(), 0), peer) ||
        !to_string(fn, param, PyTuple_GetItem(item.get(), 1), kind)) {
      return false;
    }
    out.emplace_back(std::move(peer), std::move(kind));
  }
  return true;
}

Pairs parse_pairs(std::vector<std::pair<std::string, std::string>> tokens) {
  Pairs pairs;
  for (auto& [peer, kind] : tokens) pairs.emplace_back(std::move(peer), parse_kind(kind));
  return pairs;
}

// Runs `body` on the executor with the lock released, under the body mutex, handing it the
// running runtime (null once stopped).
template <typename T, typename Body>
T run_body(const HandleCore& core, Body&& body) {
  const auto shared = core.shared;
  const auto executor = core.executor;
  GilRelease unlocked;
  return edge_bridge::run_async<T>(*executor, std::function<T()>([&]() -> T {
    std::lock_guard lock(shared->mutex);
    try {
      return body(shared->running.get());
    } catch (const rep::RuntimeStopped&) {
      throw PendingError{ExcClass::kRuntimeError, kStopped};
    }
  }));
}

rep::ReplicationRuntime& running_or_raise(rep::ReplicationRuntime* runtime) {
  if (runtime == nullptr) throw PendingError{ExcClass::kRuntimeError, kStopped};
  return *runtime;
}

void handle_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<HandleObject*>(self);
  HandleCore* core = std::exchange(object->core, nullptr);
  if (core != nullptr) {
    Ref capsule = std::move(core->executor_capsule);
    // The last share of a runtime may stop it (its threads join): without the lock.
    GilRelease unlocked;
    delete core;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

#include "edge_replication_handle_methods.inc"

PyObject* g_handle_type = nullptr;  // created once per process, never freed

PyObject* handle_type() {
  if (g_handle_type != nullptr) return g_handle_type;
  static PyType_Slot slots[] = {
      {Py_tp_methods, kReplicationHandleMethods},
      {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
      {Py_tp_doc, const_cast<char*>("The steering of one replication runtime; obtained from "
                                    "Edge.start_replication(...), never constructed directly.")},
      {0, nullptr},
  };
  static PyType_Spec type_slots = {
      "fenra_edge.ReplicationHandle",
      static_cast<int>(sizeof(HandleObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  g_handle_type = PyType_FromSpec(&type_slots);
  return g_handle_type;
}

PyObject* wrap_handle(std::unique_ptr<HandleCore> core) {
  PyObject* type = handle_type();
  if (type == nullptr) return nullptr;
  auto* alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<HandleObject*>(self)->core = core.release();
  return self;
}

// An optional list of str: None (or absent) stays empty.
bool optional_strings(const char* param, PyObject* value, std::vector<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  return to_string_sequence("start_replication", param, value, out);
}

}  // namespace

PyObject* ReplicationStart::start(PyObject* peers, PyObject* cadence_seconds,
                                  PyObject* key_publish_set, PyObject* occurrence_publish_set,
                                  PyObject* publish_sets_by_kind) {
  constexpr const char* kFn = "start_replication";
  const std::shared_ptr<EdgeState> state = state_of(self_);
  // The arguments, in parameter order.
  std::vector<std::pair<std::string, std::string>> peer_tokens;
  if (!to_pairs(kFn, "peers", peers, peer_tokens)) return nullptr;
  std::optional<std::uint64_t> cadence;
  if (cadence_seconds != nullptr && cadence_seconds != Py_None) {
    std::uint64_t seconds = 0;
    if (!to_u64(kFn, "cadence_seconds", cadence_seconds, seconds)) return nullptr;
    // A zero period has no next tick: refused here rather than leaving a runtime whose rounds
    // never (or constantly) run.
    if (seconds == 0) {
      throw PendingError{ExcClass::kValueError,
                         "cadence_seconds must be at least 1: a zero cadence has no period"};
    }
    cadence = seconds;
  }
  std::vector<std::string> key_set;
  std::vector<std::string> occurrence_set;
  if (!optional_strings("key_publish_set", key_publish_set, key_set) ||
      !optional_strings("occurrence_publish_set", occurrence_publish_set, occurrence_set)) {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> by_kind;
  const bool has_by_kind = publish_sets_by_kind != nullptr && publish_sets_by_kind != Py_None;
  if (has_by_kind) {
    if (!PyDict_Check(publish_sets_by_kind)) {
      argument_type_error(kFn, "publish_sets_by_kind", "dict", publish_sets_by_kind);
      return nullptr;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(publish_sets_by_kind, &pos, &key, &value)) {
      std::string token;
      std::vector<std::string> ids;
      if (!to_string(kFn, "publish_sets_by_kind", key, token) ||
          !to_string_sequence(kFn, "publish_sets_by_kind", value, ids)) {
        return nullptr;
      }
      by_kind.emplace_back(std::move(token), std::move(ids));
    }
  }
  const fenra::edge::Edge& edge = state->edge();
  if (!edge.directory()) {
    throw PendingError{ExcClass::kValueError, "edge has no federation_directory wired"};
  }
  if (edge.transports().empty()) {
    throw PendingError{ExcClass::kValueError, "edge has no transport wired"};
  }
  rep::ReplicationRuntimeConfig config;
  config.peers = parse_pairs(std::move(peer_tokens));
  config.edge_metrics = edge.metrics_handle();
  for (const auto& [token, ids] : by_kind) {
    const rep::EnvelopeKind kind = parse_kind(token);
    if (kind != rep::EnvelopeKind::key && kind != rep::EnvelopeKind::identity_occurrence &&
        kind != rep::EnvelopeKind::transport_destination) {
      throw PendingError{ExcClass::kValueError,
                         "publish_sets_by_kind: " + token +
                             " is not a SelfOwn plane (key, identity_occurrence, "
                             "transport_destination)"};
    }
  }
  // The self-publish set: both lists, ordered by their bytes, each key id once. With one, the
  // runtime also pushes this node's own rows unasked.
  const bool has_own = (key_publish_set != nullptr && key_publish_set != Py_None) ||
                       (occurrence_publish_set != nullptr && occurrence_publish_set != Py_None);
  if (has_own) {
    std::vector<std::string> own = std::move(key_set);
    own.insert(own.end(), occurrence_set.begin(), occurrence_set.end());
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    config.publish_set = [own = std::move(own)] { return own; };
    config.proactive_push = true;
  }
  // The per-plane sets, each list as given (neither sorted nor de-duplicated).
  if (has_by_kind) {
    std::vector<std::pair<rep::EnvelopeKind, std::vector<std::string>>> sets;
    for (auto& [token, ids] : by_kind) sets.emplace_back(parse_kind(token), std::move(ids));
    config.publish_sets_by_kind =
        [sets = std::move(sets)](rep::EnvelopeKind kind) -> std::optional<std::vector<std::string>> {
      for (const auto& [k, ids] : sets)
        if (k == kind) return ids;
      return std::nullopt;
    };
  }
  config.directory = edge.directory();
  config.transport = edge.transports().front();
  config.local_key_id = edge.local_key_id();
  // Beyond a century a cadence means "never by the clock"; the bound keeps the scheduler's
  // nanosecond tick arithmetic from overflowing.
  constexpr std::uint64_t kLongestCadence = 100ull * 366 * 24 * 3600;
  config.cadence = std::chrono::seconds(std::min(cadence.value_or(30), kLongestCadence));
  config.round_timeout = std::chrono::seconds(10);

  auto core = std::make_unique<HandleCore>();
  core->shared = std::make_shared<ReplicationShared>();
  core->executor = state->executor();
  core->executor_capsule = Ref::borrow(state->executor_capsule());
  core->owner = std::this_thread::get_id();
  {
    GilRelease unlocked;
    core->shared->running = edge_bridge::run_async<std::shared_ptr<rep::ReplicationRuntime>>(
        *core->executor, [&config] { return rep::ReplicationRuntime::start(std::move(config)); });
    edge.install_replication_registry(*rep::edge_join(core->shared->running));
  }
  return wrap_handle(std::move(core));
}

ReplicationCalls::ReplicationCalls(PyObject* self) {
  HandleCore* core = reinterpret_cast<HandleObject*>(self)->core;
  if (std::this_thread::get_id() != core->owner) {
    throw PendingError{ExcClass::kRuntimeError,
                       "ReplicationHandle belongs to the thread that created it; call it there"};
  }
  // The handle object outlives the call, and with it its core: a non-owning share.
  core_ = std::shared_ptr<HandleCore>(std::shared_ptr<HandleCore>(), core);
}

void ReplicationCalls::kick(std::optional<std::string> peer_key_id) {
  run_body<bool>(*core_, [&](rep::ReplicationRuntime* runtime) {
    running_or_raise(runtime).kick(peer_key_id);
    return true;
  });
}

void ReplicationCalls::register_peer(std::string peer_key_id, std::string kind) {
  const rep::EnvelopeKind parsed = parse_kind(kind);
  run_body<bool>(*core_, [&](rep::ReplicationRuntime* runtime) {
    running_or_raise(runtime).add_peer(peer_key_id, parsed);
    return true;
  });
}

void ReplicationCalls::remove_peer(std::string peer_key_id, std::string kind) {
  const rep::EnvelopeKind parsed = parse_kind(kind);
  run_body<bool>(*core_, [&](rep::ReplicationRuntime* runtime) {
    running_or_raise(runtime).remove_peer(peer_key_id, parsed);
    return true;
  });
}

PyObject* ReplicationCalls::set_peers(PyObject* desired) {
  std::vector<std::pair<std::string, std::string>> tokens;
  if (!to_pairs("set_peers", "desired", desired, tokens)) return nullptr;
  const Pairs pairs = parse_pairs(std::move(tokens));
  run_body<bool>(*core_, [&](rep::ReplicationRuntime* runtime) {
    running_or_raise(runtime).set_peers(pairs);
    return true;
  });
  Py_RETURN_NONE;
}

void ReplicationCalls::pull_subject_testimony(std::string peer_key_id,
                                              std::string subject_key_id) {
  const std::vector<std::string> failures =
      run_body<std::vector<std::string>>(*core_, [&](rep::ReplicationRuntime* runtime) {
        return running_or_raise(runtime).pull_subject_testimony(peer_key_id, subject_key_id);
      });
  if (failures.empty()) return;
  std::string detail;
  for (const auto& failure : failures) {
    if (!detail.empty()) detail += "; ";
    detail += failure;
  }
  throw PendingError{ExcClass::kRuntimeError, "subject Pull dispatch failed: " + detail};
}

std::size_t ReplicationCalls::registered_count() {
  return run_body<std::size_t>(*core_, [](rep::ReplicationRuntime* runtime) -> std::size_t {
    return runtime == nullptr ? 0 : runtime->registered_count();
  });
}

PyObject* ReplicationCalls::no_route_backoff() {
  const auto rows = run_body<std::vector<rep::NoRouteSnapshotRow>>(
      *core_, [](rep::ReplicationRuntime* runtime) -> std::vector<rep::NoRouteSnapshotRow> {
        if (runtime == nullptr) return {};
        auto snapshot = runtime->no_route_backoff().backoff_snapshot();
        std::sort(snapshot.begin(), snapshot.end(),
                  [](const auto& a, const auto& b) { return a.peer_key_id < b.peer_key_id; });
        return snapshot;
      });
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& row : rows) {
    Ref entry = Ref::steal(ordered_dict(
        {"peer_key_id", "current_delay_secs", "next_attempt_in_secs", "next_attempt_unix_ms",
         "failed_probes", "backed_off_secs", "probing"},
        [&](std::size_t i) -> PyObject* {
          switch (i) {
            case 0: return PyUnicode_FromStringAndSize(row.peer_key_id.data(),
                                                       static_cast<Py_ssize_t>(row.peer_key_id.size()));
            case 1: return PyFloat_FromDouble(row.current_delay_secs);
            case 2: return PyFloat_FromDouble(row.next_attempt_in_secs);
            case 3: return PyLong_FromLongLong(row.next_attempt_unix_ms);
            case 4: return PyLong_FromUnsignedLong(row.failed_probes);
            case 5: return PyFloat_FromDouble(row.backed_off_secs);
            default: return PyBool_FromLong(row.probing ? 1 : 0);
          }
        }));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

void ReplicationCalls::set_no_route_backoff_cap(double cap_secs) {
  std::uint64_t cap_ms = 0;
  try {
    cap_ms = rep::cap_ms_from_secs(cap_secs);
  } catch (const base::Error& e) {
    throw PendingError{ExcClass::kValueError,
                       std::string("cap_secs must be a finite non-negative number: ") + e.what()};
  }
  run_body<bool>(*core_, [&](rep::ReplicationRuntime* runtime) {
    if (runtime != nullptr) runtime->no_route_backoff().set_backoff_cap_ms(cap_ms);
    return true;
  });
}

void ReplicationCalls::stop() {
  run_body<bool>(*core_, [&](rep::ReplicationRuntime*) {
    // Taken out under the body mutex: from here on every body sees the runtime stopped.
    std::shared_ptr<rep::ReplicationRuntime> running = std::move(core_->shared->running);
    if (running) running->stop();
    return true;
  });
}

int register_replication_handle(PyObject* module) {
  PyObject* type = handle_type();
  if (type == nullptr) return -1;
  return PyModule_AddObjectRef(module, "ReplicationHandle", type);
}

}  // namespace fenra::py::edge_module
