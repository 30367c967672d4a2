/*
 * Maps an ExcClass to a Python class and raises C++ failures with it. Builtin kinds resolve
 * directly; the others are cached in a static table with no lock but the interpreter's.
 * check_interrupts() leaves a signal handler's exception pending for raise() to keep.
 */
#include "binding/errors.hpp"

#include <string>

#include "binding/exception_type.hpp"
#include "fenra/engine/engine.hpp"

namespace fenra::py {

namespace {

PyObject* builtin(ExcClass cls) {
  switch (cls) {
    case ExcClass::kValueError:
      return PyExc_ValueError;
    case ExcClass::kRuntimeError:
      return PyExc_RuntimeError;
    case ExcClass::kKeyError:
      return PyExc_KeyError;
    case ExcClass::kTypeError:
      return PyExc_TypeError;
    case ExcClass::kKeyboardInterrupt:
      return PyExc_KeyboardInterrupt;
    default:
      return nullptr;
  }
}

}  // namespace

PyObject* exception_class(ExcClass cls) {
  if (PyObject* b = builtin(cls)) return b;
  // Created once per process; every module that registers them gets these very objects.
  static PyObject* classes[static_cast<int>(ExcClass::kEngineUsedAcrossFork) + 1] = {};
  // kEngineUsedAcrossFork sizes the table, so it must stay the highest enumerator.
  PyObject*& slot = classes[static_cast<int>(cls)];
  if (slot != nullptr) return slot;
  PyObject* base = PyExc_Exception;
  // Recursion stops after one level: NotFound asks for PersistError, whose base is Exception.
  if (cls != ExcClass::kPersistError && cls != ExcClass::kLensQueryError) {
    base = exception_class(ExcClass::kPersistError);
    if (base == nullptr) return nullptr;
  }
  const char* short_name = "?";
  for (const auto& e : kModuleExceptions) {
    if (e.cls == cls) short_name = e.name;
  }
  const std::string qualified = std::string("fenra_persist.") + short_name;
  // The slot keeps this reference, so callers only borrow; after a failure it stays null and the
  // next call retries.
  slot = new_exception_type(qualified.c_str(), base);
  return slot;
}

PyObject* raise(const PendingError& error) {
  if (error.cls == ExcClass::kKeyboardInterrupt && PyErr_Occurred()) return nullptr;
  PyObject* cls = exception_class(error.cls);
  if (cls == nullptr) return nullptr;
  // "replace" keeps malformed UTF-8 from raising a decoding error instead of the real failure.
  PyObject* text = PyUnicode_DecodeUTF8(error.text.data(),
                                        static_cast<Py_ssize_t>(error.text.size()), "replace");
  if (text == nullptr) return nullptr;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
  return nullptr;
}

void check_interrupts() {
  const PyGILState_STATE state = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() < 0;
  PyGILState_Release(state);
  // Thrown only after the release, which an earlier throw would skip.
  if (raised) throw engine::EngineError::interrupted();
}

}  // namespace fenra::py
