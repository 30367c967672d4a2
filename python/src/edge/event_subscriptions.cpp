// The Edge's asynchronous iterators over its broadcast channels: NetworkEventSubscription (one
// channel of the network-event bus) and VerifiedFeedSubscription (the verified-envelope feed).
//
// Each subscription holds one receiver of its channel, taken when the subscription is made, so
// it sees only what is sent after that. `__anext__` answers an asyncio future of the caller's
// running loop and queues it; a pump thread of the subscription (started at the first
// `__anext__`) waits on the receiver without the interpreter lock, takes the lock to build the
// item's dict, and resolves the oldest waiting future through the loop's call_soon_threadsafe.
// Futures are served one at a time in call order, each with a different item in channel order;
// a cancelled one is passed over and the item goes to the next (or is kept for the next
// `__anext__`).
//
// Ownership: the Python object owns the core; the pump shares it. Every Python reference in
// the core is touched only with the interpreter lock held; the object's release (with the
// lock) drops them and tells the pump to end, which it does within one bounded wait. The
// subscription holds no edge: the channel ends when the edge's senders are gone, and the
// futures waiting then raise StopAsyncIteration, as does every later `__anext__`.

#include <Python.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/network_events.hpp"

namespace fenra::py::edge_module {

namespace {

using fenra::edge::BroadcastReceived;
using fenra::edge::BroadcastReceiver;
using fenra::edge::NetworkEvent;
using fenra::edge::NetworkEventChannel;
using fenra::edge::VerifiedFeedItem;

// How long one wait of a pump lasts before it looks again whether its subscription is gone.
constexpr std::chrono::milliseconds kPumpWait{100};

// Set by the interpreter's exit hook: from then on no pump takes the interpreter lock.
std::atomic<bool> g_exiting{false};

// ---- the items' dicts (with the lock; a new reference, or null with an exception set) ----

PyObject* text(const std::string& value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
PyObject* text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
}
PyObject* optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : Py_NewRef(Py_None);
}
PyObject* optional_bytes(const std::optional<std::vector<std::uint8_t>>& value) {
  if (!value) return Py_NewRef(Py_None);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value->data()),
                                   static_cast<Py_ssize_t>(value->size()));
}
PyObject* optional_float(const std::optional<double>& value) {
  return value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None);
}
template <typename Unsigned>
PyObject* optional_unsigned(const std::optional<Unsigned>& value) {
  return value ? PyLong_FromUnsignedLongLong(*value) : Py_NewRef(Py_None);
}

// Sets each (key, new value) in order; false (with the exception set) at the first failure.
// Every value is consumed either way.
bool fill(PyObject* dict, std::initializer_list<std::pair<const char*, PyObject*>> members) {
  bool ok = true;
  for (const auto& [key, value] : members) {
    Ref owned = Ref::steal(value);
    if (!ok) continue;
    ok = owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
  }
  return ok;
}

PyObject* network_event_dict(const NetworkEvent& e) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const bool ok =
      fill(dict.get(), {{"at", text(base::format_rfc3339_offset(e.at))},
                        {"kind", text(fenra::edge::network_event_kind_name(e.kind))},
                        {"severity", text(fenra::edge::network_event_severity_name(e.severity))},
                        {"message", text(e.message)},
                        {"peer_key_id", optional_text(e.peer_key_id)},
                        {"transport_id", optional_text(e.transport_id)},
                        {"aspect", optional_text(e.aspect)},
                        {"identity_hash", optional_bytes(e.identity_hash)},
                        {"app_data", optional_bytes(e.app_data)},
                        {"rssi_dbm", optional_float(e.rssi_dbm)},
                        {"snr_db", optional_float(e.snr_db)},
                        {"link_id", optional_bytes(e.link_id)},
                        {"destination_hash", optional_bytes(e.destination_hash)},
                        {"hops", optional_unsigned(e.hops)},
                        {"resource_kind", optional_text(e.resource_kind)},
                        {"measurement", optional_float(e.measurement)},
                        {"unit", optional_text(e.unit)},
                        {"lagged_count", optional_unsigned(e.lagged_count)}});
  return ok ? dict.release() : nullptr;
}

PyObject* feed_item_dict(const VerifiedFeedItem& item) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::span<const std::uint8_t> prefix(item.body_sha256.data(), 8);
  // Milliseconds since the epoch, rounded down also before 1970.
  const __int128 nanos = item.received_at.unix_nanos();
  const __int128 ms = nanos >= 0 ? nanos / 1'000'000 : -((-nanos + 999'999) / 1'000'000);
  const bool ok =
      fill(dict.get(),
           {{"message_type", text(fenra::edge::message_type_wire_name(item.envelope.message_type))},
            {"signing_key_id", text(item.envelope.signing_key_id)},
            {"destination_key_id", text(item.envelope.destination_key_id)},
            {"body_sha256_prefix", text(base::hex_encode(prefix))},
            {"transport_id", text(item.transport_id)},
            {"received_at_ms", PyLong_FromLongLong(static_cast<long long>(ms))}});
  return ok ? dict.release() : nullptr;
}

// ---- the source: one receiver behind a type-free face ----

class ItemSource {
 public:
  enum class Next : std::uint8_t { kItem, kLagged, kClosed, kEmpty };
  virtual ~ItemSource() = default;
  // Only the pump calls these. Without the lock: waits at most `timeout`; an Item is held
  // until dict() takes it.
  virtual Next wait(std::chrono::nanoseconds timeout, std::uint64_t& lagged) = 0;
  // With the lock: the held item's dict.
  virtual PyObject* dict() = 0;
};

template <typename T, PyObject* (*ToDict)(const T&)>
class ChannelSource final : public ItemSource {
 public:
  explicit ChannelSource(BroadcastReceiver<T> receiver) : receiver_(std::move(receiver)) {}
  Next wait(std::chrono::nanoseconds timeout, std::uint64_t& lagged) override {
    using Status = typename BroadcastReceived<T>::Status;
    auto got = receiver_.receive_for(timeout);
    switch (got.status) {
      case Status::Value:
        held_ = std::move(got.value);
        return Next::kItem;
      case Status::Lagged:
        lagged = got.lagged;
        return Next::kLagged;
      case Status::Closed:
        return Next::kClosed;
      case Status::Empty:
        break;
    }
    return Next::kEmpty;
  }
  PyObject* dict() override {
    PyObject* out = ToDict(*held_);
    held_.reset();
    return out;
  }

 private:
  BroadcastReceiver<T> receiver_;
  std::optional<T> held_;
};

// ---- the core ----

// What one wait gave, ready for a future: a dict, or the exception to raise.
struct Outcome {
  Ref dict;       // set for an item
  Ref exception;  // set otherwise (RuntimeError for a lag, StopAsyncIteration at the end)
};

struct Waiting {
  Ref loop;
  Ref future;
};

struct StreamCore {
  std::unique_ptr<ItemSource> source;  // the pump's alone once started
  const char* lag_text = "";           // "{kind} subscription lagged by "

  std::mutex mutex;
  std::condition_variable demand_changed;
  std::size_t demand = 0;  // guarded by mutex: futures queued and not yet served
  bool detached = false;   // guarded by mutex: the Python object is gone
  bool pumping = false;    // guarded by mutex: the pump thread was started

  // With the interpreter lock only.
  std::deque<Waiting> waiting;  // in call order
  std::optional<Outcome> kept;  // served to nobody: the next __anext__ takes it
  bool ended = false;           // the channel closed: every __anext__ raises StopAsyncIteration

  ~StreamCore() {
    // A pump that outlived the interpreter must not touch it: its references are let go.
    if (g_exiting.load()) {
      for (auto& entry : waiting) {
        (void)entry.loop.release();
        (void)entry.future.release();
      }
      if (kept) {
        (void)kept->dict.release();
        (void)kept->exception.release();
      }
    }
  }
};

// ---- resolving futures ----

// `_fenra_resolve(future, is_error, value)`, run on the future's loop: sets the result or the
// exception unless the future is already done (cancelled meanwhile).
PyObject* resolve_call(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  int is_error = 0;
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, "OpO", &future, &is_error, &value)) return nullptr;
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) return nullptr;
  if (PyObject_IsTrue(done.get()) == 0) {
    Ref set = Ref::steal(
        PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value));
    if (!set) return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef kResolveDef = {"_fenra_resolve", resolve_call, METH_VARARGS, nullptr};
PyObject* g_resolve = nullptr;  // created once, never freed
PyObject* g_asyncio = nullptr;  // imported once, never freed

PyObject* resolver() {
  if (g_resolve == nullptr) g_resolve = PyCFunction_NewEx(&kResolveDef, nullptr, nullptr);
  return g_resolve;
}

PyObject* exit_hook(PyObject*, PyObject*) {
  g_exiting.store(true);
  Py_RETURN_NONE;
}
PyMethodDef kExitHookDef = {"_fenra_event_pumps_exit", exit_hook, METH_NOARGS, nullptr};

// The asyncio module, and the exit hook registered once with it. With the lock; null with an
// exception set.
PyObject* asyncio_module() {
  if (g_asyncio != nullptr) return g_asyncio;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return nullptr;
  Ref hook = Ref::steal(PyCFunction_NewEx(&kExitHookDef, nullptr, nullptr));
  if (!hook) return nullptr;
  Ref registered = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!registered) return nullptr;
  g_asyncio = PyImport_ImportModule("asyncio");
  return g_asyncio;
}

// Hands `outcome` to a future through its loop. With the lock. A loop that is closed already
// refuses: nobody can await the future any more, so that is dropped silently.
void hand_over(const Waiting& to, const Outcome& outcome) {
  PyObject* fn = resolver();
  if (fn == nullptr) {
    PyErr_Clear();
    return;
  }
  const bool error = !outcome.dict;
  PyObject* value = error ? outcome.exception.get() : outcome.dict.get();
  Ref scheduled =
      Ref::steal(PyObject_CallMethod(to.loop.get(), "call_soon_threadsafe", "OOOO", fn,
                                     to.future.get(), error ? Py_True : Py_False, value));
  if (!scheduled) PyErr_Clear();
}

bool future_done(PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  if (!done) {
    PyErr_Clear();
    return true;
  }
  return PyObject_IsTrue(done.get()) != 0;
}

Ref new_exception(PyObject* type, const std::string& message) {
  if (message.empty()) return Ref::steal(PyObject_CallObject(type, nullptr));
  Ref text_value = Ref::steal(text(message));
  if (!text_value) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(type, text_value.get(), nullptr));
}

// The futures still waiting are passed over when done; the first live one gets the outcome.
// Answers whether one did. With the lock.
bool serve_one(StreamCore& core, Outcome& outcome) {
  std::size_t served = 0;
  bool delivered = false;
  while (!core.waiting.empty()) {
    Waiting next = std::move(core.waiting.front());
    core.waiting.pop_front();
    ++served;
    if (future_done(next.future.get())) continue;
    hand_over(next, outcome);
    delivered = true;
    break;
  }
  std::lock_guard lock(core.mutex);
  core.demand -= std::min(core.demand, served);
  return delivered;
}

// One wait's result, given to the oldest live future (or kept). With the lock.
void deliver(StreamCore& core, ItemSource::Next next, std::uint64_t lagged) {
  {
    std::lock_guard lock(core.mutex);
    if (core.detached) return;  // its references are already gone
  }
  Outcome outcome;
  if (next == ItemSource::Next::kItem) {
    outcome.dict = Ref::steal(core.source->dict());
    if (!outcome.dict) {
      // An item that cannot become a dict is raised at the waiting future instead.
      PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
      PyErr_Fetch(&type, &value, &trace);
      Py_XDECREF(type);
      Py_XDECREF(trace);
      outcome.exception =
          value != nullptr ? Ref::steal(value) : new_exception(PyExc_RuntimeError, "event lost");
    }
  } else if (next == ItemSource::Next::kLagged) {
    outcome.exception =
        new_exception(PyExc_RuntimeError, core.lag_text + std::to_string(lagged) + " events");
  } else {
    core.ended = true;
    // Every waiting future ends, not only the oldest.
    while (!core.waiting.empty()) {
      Outcome end;
      end.exception = new_exception(PyExc_StopAsyncIteration, "");
      if (!serve_one(core, end)) break;
    }
    return;
  }
  if (!outcome.dict && !outcome.exception) {
    PyErr_Clear();
    return;
  }
  if (!serve_one(core, outcome)) core.kept = std::move(outcome);
}

// The pump: one wait per queued future, until the subscription is gone or its channel ended.
void pump(std::shared_ptr<StreamCore> core) {
  pthread_setname_np(pthread_self(), "fenra-edge-evsub");
  for (;;) {
    {
      std::unique_lock lock(core->mutex);
      core->demand_changed.wait(lock, [&] { return core->demand > 0 || core->detached; });
      if (core->detached) return;
    }
    std::uint64_t lagged = 0;
    ItemSource::Next next = ItemSource::Next::kEmpty;
    for (;;) {
      next = core->source->wait(kPumpWait, lagged);
      if (next != ItemSource::Next::kEmpty) break;
      std::lock_guard lock(core->mutex);
      if (core->detached) return;
    }
    if (g_exiting.load()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    deliver(*core, next, lagged);
    PyGILState_Release(gil);
    if (next == ItemSource::Next::kClosed) return;
  }
}

// ---- the classes ----

struct StreamObject {
  PyObject_HEAD std::shared_ptr<StreamCore>* core;
};

void stream_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<StreamObject*>(self);
  if (std::shared_ptr<StreamCore>* held = std::exchange(object->core, nullptr)) {
    StreamCore& core = **held;
    {
      std::lock_guard lock(core.mutex);
      core.detached = true;
    }
    core.demand_changed.notify_all();
    // The futures nobody can be served any more end as the channel's end would end them.
    for (auto& entry : core.waiting) {
      Outcome end;
      end.exception = new_exception(PyExc_StopAsyncIteration, "");
      if (end.exception) hand_over(entry, end);
      PyErr_Clear();
    }
    core.waiting.clear();
    core.kept.reset();
    delete held;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* stream_aiter(PyObject* self) { return Py_NewRef(self); }

// A future of the running loop, already resolved from `outcome`.
PyObject* resolved_future(PyObject* loop, Outcome outcome) {
  Ref future = Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  if (!future) return nullptr;
  Ref set =
      outcome.dict
          ? Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", outcome.dict.get()))
          : Ref::steal(
                PyObject_CallMethod(future.get(), "set_exception", "O", outcome.exception.get()));
  if (!set) return nullptr;
  return future.release();
}

PyObject* stream_anext(PyObject* self) {
  std::shared_ptr<StreamCore>& core = *reinterpret_cast<StreamObject*>(self)->core;
  PyObject* asyncio = asyncio_module();
  if (asyncio == nullptr) return nullptr;
  // Outside a running loop this raises asyncio's own RuntimeError.
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio, "get_running_loop", nullptr));
  if (!loop) return nullptr;
  if (core->kept && core->waiting.empty()) {
    Outcome kept = std::move(*core->kept);
    core->kept.reset();
    return resolved_future(loop.get(), std::move(kept));
  }
  if (core->ended) {
    Outcome end;
    end.exception = new_exception(PyExc_StopAsyncIteration, "");
    if (!end.exception) return nullptr;
    return resolved_future(loop.get(), std::move(end));
  }
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyObject* handed = Py_NewRef(future.get());
  core->waiting.push_back({std::move(loop), std::move(future)});
  bool start = false;
  {
    std::lock_guard lock(core->mutex);
    ++core->demand;
    start = !std::exchange(core->pumping, true);
  }
  core->demand_changed.notify_all();
  if (start) {
    try {
      std::thread(pump, core).detach();
    } catch (const std::system_error& e) {
      {
        std::lock_guard lock(core->mutex);
        core->pumping = false;
        --core->demand;
      }
      core->waiting.pop_back();
      Py_DECREF(handed);
      PyErr_SetString(PyExc_RuntimeError,
                      (std::string("spawn event subscription thread: ") + e.what()).c_str());
      return nullptr;
    }
  }
  return handed;
}

PyObject* make_type(const char* name, const char* doc) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
      {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec type_slots = {name, static_cast<int>(sizeof(StreamObject)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  return PyType_FromSpec(&type_slots);
}

PyObject* g_network_type = nullptr;  // created once per process, never freed
PyObject* g_feed_type = nullptr;     // created once per process, never freed

PyObject* network_type() {
  if (g_network_type == nullptr) {
    g_network_type = make_type(
        "fenra_edge.NetworkEventSubscription",
        "An asynchronous iterator over one channel of the edge's network events, one dict per "
        "event; obtained from the Edge's subscribe_* methods, never constructed directly.");
  }
  return g_network_type;
}

PyObject* feed_type() {
  if (g_feed_type == nullptr) {
    g_feed_type = make_type(
        "fenra_edge.VerifiedFeedSubscription",
        "An asynchronous iterator over the edge's verified inbound envelopes, one dict per "
        "envelope; obtained from Edge.subscribe_feed(), never constructed directly.");
  }
  return g_feed_type;
}

PyObject* wrap_stream(PyObject* type, std::unique_ptr<ItemSource> source, const char* lag_text) {
  if (type == nullptr) return nullptr;
  auto core = std::make_shared<StreamCore>();
  core->source = std::move(source);
  core->lag_text = lag_text;
  auto* alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<StreamObject*>(self)->core = new std::shared_ptr<StreamCore>(std::move(core));
  return self;
}

}  // namespace

EventSubscriptionCalls::EventSubscriptionCalls(PyObject* self) : state_(state_of(self)) {}

PyObject* EventSubscriptionCalls::network(int channel) {
  using Source = ChannelSource<NetworkEvent, &network_event_dict>;
  auto source = std::make_unique<Source>(
      state_->edge().event_bus()->subscribe(static_cast<NetworkEventChannel>(channel)));
  return wrap_stream(network_type(), std::move(source), "network event subscription lagged by ");
}

PyObject* EventSubscriptionCalls::announces() {
  return network(static_cast<int>(NetworkEventChannel::Announces));
}
PyObject* EventSubscriptionCalls::link_events() {
  return network(static_cast<int>(NetworkEventChannel::LinkEvents));
}
PyObject* EventSubscriptionCalls::interface_events() {
  return network(static_cast<int>(NetworkEventChannel::InterfaceEvents));
}
PyObject* EventSubscriptionCalls::path_events() {
  return network(static_cast<int>(NetworkEventChannel::PathEvents));
}
PyObject* EventSubscriptionCalls::resource_events() {
  return network(static_cast<int>(NetworkEventChannel::ResourceEvents));
}
PyObject* EventSubscriptionCalls::all() {
  return network(static_cast<int>(NetworkEventChannel::All));
}

PyObject* EventSubscriptionCalls::feed() {
  using Source = ChannelSource<VerifiedFeedItem, &feed_item_dict>;
  auto source = std::make_unique<Source>(state_->edge().verified_feed()->listen());
  return wrap_stream(feed_type(), std::move(source), "feed subscription lagged by ");
}

int register_event_subscriptions(PyObject* module) {
  PyObject* network = network_type();
  if (network == nullptr ||
      PyModule_AddObjectRef(module, "NetworkEventSubscription", network) < 0) {
    return -1;
  }
  PyObject* feed = feed_type();
  if (feed == nullptr || PyModule_AddObjectRef(module, "VerifiedFeedSubscription", feed) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace fenra::py::edge_module
