// fenra_persist.ReconsiderDosGuard. Every call holds the interpreter lock throughout and the
// instance's mutex around the guard, so a verdict is atomic across the guard's three trackers.
// A call that fails while holding the mutex (the guard may be half updated) poisons the
// instance: every later call refuses rather than trust its counts.

#include "persist/reconsider_guard.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/pending_error.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/reconsider/dos_guard.hpp"

namespace fenra::py {

namespace {

namespace reconsider = engine::reconsider;

// Wraps the engine's filing guard as a Python class built by hand on the C API. Each method binds
// and converts its arguments first, then runs the guard through `locked`, then turns the result
// into a Python object once the mutex is released. Failures before or after the locked step
// therefore raise a Python error but leave the instance usable; only an exception inside it does
// not.
constexpr const char* kPoisoned = "ReconsiderDosGuard mutex poisoned";

// Held by pointer, not inside GuardObject, because Python allocates that object as raw memory and
// runs no C++ constructor or destructor for the mutex and guard.
struct GuardState {
  std::mutex mutex;  // guards guard and poisoned
  reconsider::ReconsiderDosGuard guard;
  bool poisoned = false;
};

// `ob_base` must stay first: the casts between PyObject* and GuardObject* depend on it. The object
// owns `state`, which guard_new creates and guard_dealloc deletes.
struct GuardObject {
  PyObject ob_base;
  GuardState* state;
};

PyObject* g_guard_type = nullptr;  // created once per process, never freed

GuardState& state_of(PyObject* self) { return *reinterpret_cast<GuardObject*>(self)->state; }

// Runs `body` on the guard under the mutex. Null with the error set when the instance is
// poisoned or `body` fails (which poisons it).
template <typename Body>
std::optional<std::invoke_result_t<Body, reconsider::ReconsiderDosGuard&>> locked(PyObject* self,
                                                                                  Body&& body) {
  // `body` runs with both locks held, so it must not call into Python or release the interpreter
  // lock: another thread could then take that lock and block on this mutex, and neither would
  // proceed.
  GuardState& state = state_of(self);
  std::lock_guard lock(state.mutex);
  if (state.poisoned) {
    raise(PendingError{ExcClass::kRuntimeError, kPoisoned});
    return std::nullopt;
  }
  try {
    return body(state.guard);
  } catch (...) {
    // Set before the exception is converted, so the instance is already marked if the conversion
    // itself fails.
    state.poisoned = true;
    raise(capture_current_exception());
    return std::nullopt;
  }
}

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature kSig("ReconsiderDosGuard()");
  BoundArgs bound;
  if (!bind(kSig, args, kwargs, bound)) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<GuardObject*>(self);
  object->state = new (std::nothrow) GuardState();
  if (object->state == nullptr) {
    // The decref runs guard_dealloc, where deleting the null state does nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void guard_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<GuardObject*>(self);
  delete object->state;
  object->state = nullptr;
  // Read before the free, since `self` is gone afterwards. An instance of a heap type holds a
  // reference to its type, so that is dropped last.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* guard_repr(PyObject*) { return from_string("ReconsiderDosGuard()"); }

PyObject* admit_filing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature kSig("admit_filing($self, event_id, requester_id, target_id, now_ms)");
  BoundArgs bound;
  if (!bind(kSig, args, nargs, kwnames, bound)) return nullptr;
  std::string event_id, requester_id, target_id;
  std::uint64_t now_ms = 0;
  const std::string& fn = kSig.name();
  if (!to_string(fn, "event_id", bound[0], event_id) ||
      !to_string(fn, "requester_id", bound[1], requester_id) ||
      !to_string(fn, "target_id", bound[2], target_id) || !to_u64(fn, "now_ms", bound[3], now_ms)) {
    return nullptr;
  }
  const auto verdict = locked(self, [&](reconsider::ReconsiderDosGuard& guard) {
    return guard.admit_filing(event_id, requester_id, target_id, now_ms);
  });
  // Empty means the call failed, with the error already set. A refused filing is a present verdict
  // and goes on to be answered as JSON.
  if (!verdict) return nullptr;
  std::string text;
  // The mutex is already released here, so a serialization failure does not poison the instance,
  // and whatever the guard recorded for this filing stays recorded.
  try {
    text = reconsider::filing_admission_json(*verdict);
  } catch (const std::exception& e) {
    return raise(
        PendingError{ExcClass::kRuntimeError,
                     std::string("ReconsiderDosGuard.admit_filing serialize: ") + e.what()});
  }
  return from_string(text);
}

PyObject* record_outcome(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature kSig("record_outcome($self, event_id, requester_id, outcome)");
  BoundArgs bound;
  if (!bind(kSig, args, nargs, kwnames, bound)) return nullptr;
  std::string event_id, requester_id, outcome_text;
  const std::string& fn = kSig.name();
  if (!to_string(fn, "event_id", bound[0], event_id) ||
      !to_string(fn, "requester_id", bound[1], requester_id) ||
      !to_string(fn, "outcome", bound[2], outcome_text)) {
    return nullptr;
  }
  reconsider::FilingOutcome outcome;
  // The match is exact and case-sensitive: "withdrawn" becomes Rejected, while "Successful" raises
  // ValueError before the guard is touched.
  if (outcome_text == "successful") {
    outcome = reconsider::FilingOutcome::Successful;
  } else if (outcome_text == "rejected" || outcome_text == "withdrawn") {
    outcome = reconsider::FilingOutcome::Rejected;
  } else {
    return raise(
        PendingError{ExcClass::kValueError,
                     "outcome must be 'successful', 'rejected', or 'withdrawn', got " +
                         base::quoted_debug(outcome_text, base::DebugEscapes::kUnicodeControls)});
  }
  // `locked` wraps the body's result in an optional, which cannot hold void, so the body returns a
  // placeholder true.
  const auto done = locked(self, [&](reconsider::ReconsiderDosGuard& guard) {
    guard.record_outcome(event_id, requester_id, outcome);
    return true;
  });
  if (!done) return nullptr;
  return none();
}

// The flags tell Python the real signature behind each cast pointer, so they must change together
// with the function's parameters. The table must outlive the type, which keeps pointing into it.
PyMethodDef kGuardMethods[] = {
    {"admit_filing", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(admit_filing)),
     METH_FASTCALL | METH_KEYWORDS,
     "admit_filing($self, event_id, requester_id, target_id, now_ms)\n--\n\n"
     "Admit or refuse one reconsideration filing at now_ms (milliseconds since the epoch): "
     "{\"admitted\":true}, or {\"admitted\":false,\"rejection\":{...}} naming the refusal."},
    {"record_outcome",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(record_outcome)),
     METH_FASTCALL | METH_KEYWORDS,
     "record_outcome($self, event_id, requester_id, outcome)\n--\n\n"
     "Report an admitted filing's outcome ('successful', 'rejected' or 'withdrawn'): frees its "
     "event slot, and a successful one gives the requester one filing back."},
    {nullptr, nullptr, 0, nullptr},
};

// The limits quoted here are text only and configure nothing; keep them in step with the engine's
// guard.
constexpr const char* kGuardDoc =
    "ReconsiderDosGuard()\n--\n\n"
    "The reconsideration filing guard: per-event open-filing limits (10), per-requester rolling "
    "budgets (30 per 7 days) and per-(requester, target) harassment clusters (2.0 per 7 days), "
    "shared safely between threads.";

}  // namespace

// Returns the global's own pointer without adding a reference, so a caller that gives one away
// must take its own first. A failed creation leaves the global null, and the next call tries
// again.
PyObject* reconsider_dos_guard_type() {
  if (g_guard_type != nullptr) return g_guard_type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(guard_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(guard_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(guard_repr)},
      {Py_tp_methods, kGuardMethods},
      {Py_tp_doc, const_cast<char*>(kGuardDoc)},
      {0, nullptr},
  };
  // Without the base-type flag Python code cannot subclass this, so guard_new always allocates
  // exactly a GuardObject.
  static PyType_Spec type_spec = {
      "fenra_persist.ReconsiderDosGuard",
      static_cast<int>(sizeof(GuardObject)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
  g_guard_type = PyType_FromSpec(&type_spec);
  return g_guard_type;
}

}  // namespace fenra::py
