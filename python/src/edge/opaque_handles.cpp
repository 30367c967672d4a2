// The Edge's opaque events and the two handles a host follows them by: DurableHandle (one
// durable event's row in the edge's outbound queue) and SubscriptionHandle (one opaque-event
// subscription and the drainer thread that calls its Python callable).
//
// Ownership: a DurableHandle holds the queue and the engine's executor (with the capsule object
// that keeps the executor valid), never the edge, so it answers after the edge has closed. A
// SubscriptionHandle holds the edge weakly: the edge's registry holds the subscription's
// sending side, and the edge going away ends the subscription as an unsubscribe does.
// Threads: a drainer is a plain thread of its own; it waits for events without the interpreter
// lock and takes the lock for each call of the callable. Whoever waits for a drainer to end
// releases the lock first, since the drainer may be waiting for it.

#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/sends.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::py::edge_module {

using fenra::edge::EventStream;
using fenra::edge::OpaqueEventItem;

// The wait between two status reads of DurableHandle.await_ack.
inline constexpr std::chrono::milliseconds AWAIT_ACK_POLL_INTERVAL_MS{50};

struct DurableCore {
  std::string queue_id;
  std::string body_sha256;
  std::shared_ptr<federation::OutboundQueue> queue;
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor;
  Ref executor_capsule;  // released with the interpreter lock held (the object's dealloc)
};

struct SubscriptionCore {
  std::weak_ptr<fenra::edge::EdgeShared> edge;
  std::uint64_t id = 0;
  std::mutex drainer_mutex;
  std::optional<std::thread> drainer;  // guarded by drainer_mutex; taken out at most once
};

namespace {

constexpr const char* kTarget = "fenra_edge::ffi::opaque";

struct DurableObject {
  PyObject_HEAD
  DurableCore* core;
};

struct SubscriptionObject {
  PyObject_HEAD
  SubscriptionCore* core;
};

// ---- the drainer ----

// One event handed to the callable as callback(sender_key_id, kind, payload). With the lock. A
// raise, or arguments the interpreter could not build, is logged and the event counts as
// handled: the drainer goes on with the next one.
void deliver(PyObject* callback, const OpaqueEventItem& item) {
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(item.payload.data()),
      static_cast<Py_ssize_t>(item.payload.size())));
  Ref sender = Ref::steal(PyUnicode_FromStringAndSize(
      item.sender_key_id.data(), static_cast<Py_ssize_t>(item.sender_key_id.size())));
  Ref kind = Ref::steal(PyLong_FromUnsignedLong(item.kind));
  Ref result;
  if (payload && sender && kind) {
    result = Ref::steal(
        PyObject_CallFunctionObjArgs(callback, sender.get(), kind.get(), payload.get(), nullptr));
  }
  if (!result) {
    const std::string error = take_exception_text();
    base::log::warn(kTarget, "opaque-event callback raised; continuing",
                    {{"sender_key_id", item.sender_key_id}, {"error", error}});
  }
}

// The drainer's body: every event of the stream in order, one call at a time, until the stream
// ends (its last sender, the edge's registry entry, is gone); then the callable's reference is
// given back. `callback` is the drainer's own reference.
void drain(std::shared_ptr<EventStream<OpaqueEventItem>> stream, PyObject* callback) {
  for (;;) {
    // A bounded wait, so the end of the stream is told apart from a quiet hour.
    std::optional<OpaqueEventItem> item = stream->next(std::chrono::hours(1));
    if (!item) {
      if (stream->ended()) break;
      continue;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    deliver(callback, *item);
    PyGILState_Release(gil);
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(callback);
  PyGILState_Release(gil);
}

// Linux keeps 15 bytes of a thread's name: the rest of "fenra-edge-opaque-drainer-{kind}" is
// cut there.
void name_drainer(std::uint32_t kind) {
  std::string name = "fenra-edge-opaque-drainer-" + std::to_string(kind);
  name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}

// Ends the subscription: out of the edge's registry (its channel closes once the drainer has
// taken what was queued), then the wait for the drainer, without the interpreter lock. A second
// call finds neither and returns at once. On the drainer's own thread (its callable let the
// last reference to the handle go, or unsubscribed) the thread cannot wait for itself: it is
// let go and ends when it returns to its loop. With the lock.
void end_subscription(SubscriptionCore& core) {
  if (std::shared_ptr<fenra::edge::EdgeShared> shared = core.edge.lock()) {
    fenra::edge::Edge(std::move(shared)).remove_opaque_subscriber(core.id);
  }
  std::optional<std::thread> drainer;
  {
    std::lock_guard lock(core.drainer_mutex);
    drainer = std::exchange(core.drainer, std::nullopt);
  }
  if (!drainer || !drainer->joinable()) return;
  if (drainer->get_id() == std::this_thread::get_id()) {
    drainer->detach();
    return;
  }
  GilRelease unlocked;
  drainer->join();
}

// ---- the classes ----

void durable_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<DurableObject*>(self);
  delete std::exchange(object->core, nullptr);  // its capsule reference goes with the lock held
  PyTypeObject* type = Py_TYPE(self);
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

void subscription_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<SubscriptionObject*>(self);
  if (SubscriptionCore* core = std::exchange(object->core, nullptr)) {
    end_subscription(*core);
    delete core;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* get_queue_id(PyObject* self, void*) {
  const std::string& id = reinterpret_cast<DurableObject*>(self)->core->queue_id;
  return PyUnicode_FromStringAndSize(id.data(), static_cast<Py_ssize_t>(id.size()));
}

PyObject* get_subscription_id(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(reinterpret_cast<SubscriptionObject*>(self)->core->id);
}

#include "edge_durable_handle_methods.inc"
#include "edge_subscription_handle_methods.inc"

PyGetSetDef kDurableProperties[] = {
    {"queue_id", get_queue_id, nullptr,
     "The key of the send's row in the edge's outbound queue.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kSubscriptionProperties[] = {
    {"id", get_subscription_id, nullptr, "The subscription's number.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* g_durable_type = nullptr;       // created once per process, never freed
PyObject* g_subscription_type = nullptr;  // created once per process, never freed

PyObject* durable_type() {
  if (g_durable_type != nullptr) return g_durable_type;
  static PyType_Slot slots[] = {
      {Py_tp_methods, kDurableHandleMethods},
      {Py_tp_getset, kDurableProperties},
      {Py_tp_dealloc, reinterpret_cast<void*>(durable_dealloc)},
      {Py_tp_doc, const_cast<char*>("The outcome of one durable send; obtained from "
                                    "Edge.send_opaque_event(...), never constructed directly.")},
      {0, nullptr},
  };
  static PyType_Spec type_slots = {"fenra_edge.DurableHandle",
                                   static_cast<int>(sizeof(DurableObject)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_durable_type = PyType_FromSpec(&type_slots);
  return g_durable_type;
}

PyObject* subscription_type() {
  if (g_subscription_type != nullptr) return g_subscription_type;
  static PyType_Slot slots[] = {
      {Py_tp_methods, kSubscriptionHandleMethods},
      {Py_tp_getset, kSubscriptionProperties},
      {Py_tp_dealloc, reinterpret_cast<void*>(subscription_dealloc)},
      {Py_tp_doc, const_cast<char*>("One opaque-event subscription; obtained from "
                                    "Edge.subscribe_opaque(...), never constructed directly. A "
                                    "context manager whose exit unsubscribes.")},
      {0, nullptr},
  };
  static PyType_Spec type_slots = {"fenra_edge.SubscriptionHandle",
                                   static_cast<int>(sizeof(SubscriptionObject)), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  g_subscription_type = PyType_FromSpec(&type_slots);
  return g_subscription_type;
}

template <typename Object, typename Core>
PyObject* wrap(PyObject* type, std::unique_ptr<Core>& core) {
  if (type == nullptr) return nullptr;
  auto* alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<Object*>(self)->core = core.release();
  return self;
}

// The scope of an event's audience, first match winning: a community id (any str), the family,
// the sender's own nodes; else none, a direct send.
std::optional<records::CohortScope> event_scope(const std::optional<std::string>& community,
                                                bool in_family_context, bool self_scoped) {
  if (community) return records::CohortScope::cohort(*community);
  if (in_family_context) return records::CohortScope::family();
  if (self_scoped) return records::CohortScope::self_only();
  return std::nullopt;
}

}  // namespace

// ---- Edge methods ----

PyObject* OpaqueCalls::send_event(std::string recipient_key_id, std::uint32_t kind,
                                  PyObject* payload, std::optional<std::string> active_community_id,
                                  bool in_family_context, bool self_scoped) {
  std::vector<std::uint8_t> bytes = bytes_like("send_opaque_event", "payload", payload);
  const std::optional<records::CohortScope> scope =
      event_scope(active_community_id, in_family_context, self_scoped);
  fenra::edge::DurableSend sent;
  {
    GilRelease unlocked;
    try {
      sent = fenra::edge::send_opaque_event(state_->edge(), recipient_key_id, kind,
                                            std::move(bytes), scope);
    } catch (const std::exception& e) {
      throw PendingError{ExcClass::kRuntimeError, std::string("send_opaque_event: ") + e.what()};
    }
  }
  auto core = std::make_unique<DurableCore>();
  core->queue_id = std::move(sent.queue_id);
  core->body_sha256 = std::move(sent.body_sha256);
  core->queue = state_->edge().outbound_queue();
  core->executor = state_->executor();
  core->executor_capsule = Ref::borrow(state_->executor_capsule());
  return wrap<DurableObject>(durable_type(), core);
}

PyObject* OpaqueCalls::subscribe(std::uint32_t kind, PyObject* callback) {
  if (PyCallable_Check(callback) == 0) {
    throw PendingError{ExcClass::kValueError, "callback must be callable"};
  }
  const fenra::edge::Edge& edge = state_->edge();
  auto stream = std::make_shared<EventStream<OpaqueEventItem>>();
  auto core = std::make_unique<SubscriptionCore>();
  core->edge = edge.downgrade();
  core->id = edge.add_opaque_subscriber(kind, stream);
  PyObject* held = Py_NewRef(callback);  // the drainer's, given back by it at its end
  try {
    core->drainer.emplace([stream, held, kind] {
      name_drainer(kind);
      drain(stream, held);
    });
  } catch (const std::system_error& e) {
    edge.remove_opaque_subscriber(core->id);
    Py_DECREF(held);
    throw PendingError{ExcClass::kRuntimeError,
                       std::string("spawn opaque drainer thread: ") + e.what()};
  }
  PyObject* handle = wrap<SubscriptionObject>(subscription_type(), core);
  if (handle == nullptr && core) end_subscription(*core);
  return handle;
}

std::size_t OpaqueCalls::subscriber_count() { return state_->edge().opaque_subscriber_count(); }

// ---- DurableHandle ----

namespace {

// One status read of the row, on the executor: none when the queue holds no such row.
std::optional<federation::OutboundStatus> read_status(const DurableCore& core) {
  try {
    return edge_bridge::run_async<std::optional<federation::OutboundStatus>>(
        *core.executor, [&core]() -> std::optional<federation::OutboundStatus> {
          std::optional<federation::OutboundRow> row = core.queue->outbound_status(core.queue_id);
          if (!row) return std::nullopt;
          return row->status;
        });
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    throw PendingError{ExcClass::kRuntimeError, std::string("outbound_status: ") + e.what()};
  }
}

bool delivered(const std::optional<federation::OutboundStatus>& status) {
  return status == federation::OutboundStatus::Delivered;
}

}  // namespace

DurableCalls::DurableCalls(PyObject* self) : core_(reinterpret_cast<DurableObject*>(self)->core) {}

bool DurableCalls::is_acknowledged() { return delivered(read_status(*core_)); }

bool DurableCalls::await_ack(std::uint64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      Clock::time_point::max() - start);
  if (timeout_ms > static_cast<std::uint64_t>(room.count())) {
    throw std::overflow_error("await_ack: deadline of " + std::to_string(timeout_ms) +
                              " ms lies beyond the monotonic clock's range");
  }
  const Clock::time_point deadline =
      start + std::chrono::milliseconds(static_cast<std::int64_t>(timeout_ms));
  for (;;) {
    // An abandoned row is not final here: the wait runs to its deadline.
    if (delivered(read_status(*core_))) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    // sleep_for resumes after a signal for the time left.
    std::this_thread::sleep_for(AWAIT_ACK_POLL_INTERVAL_MS);
  }
}

std::string DurableCalls::body_sha256() { return core_->body_sha256; }

// ---- SubscriptionHandle ----

SubscriptionCalls::SubscriptionCalls(PyObject* self) : self_(self) {}

void SubscriptionCalls::unsubscribe() {
  if (SubscriptionCore* core = reinterpret_cast<SubscriptionObject*>(self_)->core) {
    end_subscription(*core);
  }
}

PyObject* SubscriptionCalls::enter() { return Py_NewRef(self_); }

bool SubscriptionCalls::exit(PyObject*, PyObject*, PyObject*) {
  unsubscribe();
  return false;
}

int register_opaque_handles(PyObject* module) {
  PyObject* durable = durable_type();
  if (durable == nullptr || PyModule_AddObjectRef(module, "DurableHandle", durable) < 0) {
    return -1;
  }
  PyObject* subscription = subscription_type();
  if (subscription == nullptr ||
      PyModule_AddObjectRef(module, "SubscriptionHandle", subscription) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace fenra::py::edge_module
