#include "binding/exception_type.hpp"

namespace fenra::py {

namespace {

// The pending exception, normalized and with its traceback attached; null when none is set.
PyObject* take_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

}  // namespace

PyObject* new_exception_type(const char* qualified, PyObject* base) {
  PyObject* created = PyErr_NewException(qualified, base, nullptr);
  if (created != nullptr) return created;
  PyObject* cause = take_pending();
  PyErr_SetString(PyExc_RuntimeError, "Failed to initialize new exception type.");
  if (cause == nullptr) return nullptr;
  PyObject* failure = take_pending();
  if (failure == nullptr) {  // the RuntimeError itself could not be made
    Py_DECREF(cause);
    return nullptr;
  }
  PyException_SetContext(failure, Py_NewRef(cause));  // steals the new reference
  PyException_SetCause(failure, cause);               // steals cause
  PyErr_SetObject(PyExc_RuntimeError, failure);
  Py_DECREF(failure);
  return nullptr;
}

}  // namespace fenra::py
