// fenra_persist.ScoringFactorStream. Every call holds the interpreter lock; the texts were
// computed before the object existed, so no engine work runs while a host iterates.

#include "persist/scoring_stream.hpp"

#include <cstddef>
#include <new>
#include <utility>

#include "binding/convert.hpp"
#include "binding/ref.hpp"

namespace fenra::py {

namespace {

struct StreamState {
  ScoringFactorStreamParts parts;
  std::size_t cursor = 0;
  bool busy = false;  // an __anext__ or __next__ is handing out an item
};

struct StreamObject {
  PyObject ob_base;
  StreamState* state;
};

PyObject* g_stream_type = nullptr;  // created once per process, never freed

StreamState& state_of(PyObject* self) { return *reinterpret_cast<StreamObject*>(self)->state; }

// The exclusive hold of __anext__ and __next__: a second one while the first runs (asyncio may
// run Python code) is refused as the binding layer refuses a re-entrant borrow.
class Exclusive {
 public:
  explicit Exclusive(StreamState& state) : state_(state), held_(!state.busy) {
    if (held_) {
      state_.busy = true;
    } else {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~Exclusive() {
    if (held_) state_.busy = false;
  }
  Exclusive(const Exclusive&) = delete;
  Exclusive& operator=(const Exclusive&) = delete;
  bool held() const { return held_; }

 private:
  StreamState& state_;
  bool held_;
};

void stream_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<StreamObject*>(self);
  delete object->state;
  object->state = nullptr;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* stream_self(PyObject* self) { return Py_NewRef(self); }

PyObject* stream_next(PyObject* self) {
  StreamState& state = state_of(self);
  const Exclusive hold(state);
  if (!hold.held()) return nullptr;
  // Null without an error set ends the iteration.
  if (state.cursor >= state.parts.items.size()) return nullptr;
  return from_string(state.parts.items[state.cursor++]);
}

// An asyncio future of the running (or current) loop, already resolved with the next text.
PyObject* stream_anext(PyObject* self) {
  StreamState& state = state_of(self);
  const Exclusive hold(state);
  if (!hold.held()) return nullptr;
  if (state.cursor >= state.parts.items.size()) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }
  // The cursor moves first: an item whose future cannot be made is not handed out again.
  Ref item = Ref::steal(from_string(state.parts.items[state.cursor++]));
  if (!item) return nullptr;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_event_loop", nullptr));
  if (!loop) return nullptr;
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  Ref set = Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", item.get()));
  if (!set) return nullptr;
  return future.release();
}

Py_ssize_t stream_len(PyObject* self) {
  return static_cast<Py_ssize_t>(state_of(self).parts.items.size());
}

PyObject* stream_summary(PyObject* self, PyObject*) {
  return from_string(state_of(self).parts.summary);
}

PyMethodDef kStreamMethods[] = {
    {"summary", stream_summary, METH_NOARGS,
     "summary($self)\n--\n\n"
     "The StreamSummary JSON text {emitted, skipped, aborted, cache_hit, evaluated_at_unix_ms}; "
     "final from the start, readable at any time."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kStreamDoc =
    "The scoring-factor aggregates of one sweep, one ScoringFactorAggregate JSON text per "
    "agent: `async for` (each awaitable already resolved) or `for` over one shared cursor, "
    "len() the number of texts, summary() the StreamSummary. Made by "
    "Engine.aggregate_scoring_factors_stream.";

}  // namespace

PyObject* scoring_factor_stream_type() {
  if (g_stream_type != nullptr) return g_stream_type;
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
      {Py_tp_iter, reinterpret_cast<void*>(stream_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
      {Py_am_aiter, reinterpret_cast<void*>(stream_self)},
      {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
      {Py_sq_length, reinterpret_cast<void*>(stream_len)},
      {Py_tp_methods, kStreamMethods},
      {Py_tp_doc, const_cast<char*>(kStreamDoc)},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {
      "fenra_persist.ScoringFactorStream",
      static_cast<int>(sizeof(StreamObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  g_stream_type = PyType_FromSpec(&type_spec);
  return g_stream_type;
}

namespace result {

PyObject* scoring_factor_stream(ScoringFactorStreamParts parts) {
  PyObject* type = scoring_factor_stream_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<StreamObject*>(self);
  object->state = new (std::nothrow) StreamState{std::move(parts)};
  if (object->state == nullptr) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

}  // namespace result

}  // namespace fenra::py
