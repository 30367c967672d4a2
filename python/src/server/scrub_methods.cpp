/*
 * Scrubs a Python envelope by way of JSON text: json.dumps turns the object into a string, the C++
 * scrubber rewrites that string with the interpreter lock released, and json.loads builds the
 * object returned. References are counted by hand here, so each early exit drops what it holds
 * before python_error throws, and a Python exception must be set by then.
 */
#include "server/scrub_methods.hpp"

#include <optional>
#include <string>

#include "binding/frame_server.hpp"
#include "binding/ref.hpp"
#include "fenra/server/egress_scrub.hpp"

namespace fenra::py::server_module {

namespace {

// A Python exception is set: the frame passes it on unchanged.
[[noreturn]] void python_error() { throw PythonErrorSet{}; }

// Answers a new reference that the caller must drop. The module is let go before the result is
// tested, so both outcomes release it.
PyObject* json_call(const char* function, PyObject* argument) {
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) python_error();
  PyObject* result = PyObject_CallMethod(json, function, "O", argument);
  Py_DECREF(json);
  if (result == nullptr) python_error();
  return result;
}

// json.dumps(envelope); a refusal by the writer becomes ValueError "envelope is not JSON: {}"
// with the writer's exception as its cause.
PyObject* dumps_envelope(PyObject* envelope) {
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) python_error();
  PyObject* dumped = PyObject_CallMethod(json, "dumps", "O", envelope);
  Py_DECREF(json);
  if (dumped != nullptr) return dumped;
  PyObject* type = nullptr;
  PyObject* cause = nullptr;
  PyObject* traceback = nullptr;
  // Fetching clears the error and hands over all three references. Normalizing then makes the
  // cause a real exception instance, which PyException_SetCause needs, and its traceback is put
  // back on it.
  PyErr_Fetch(&type, &cause, &traceback);
  PyErr_NormalizeException(&type, &cause, &traceback);
  if (traceback != nullptr && cause != nullptr) PyException_SetTraceback(cause, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyObject* shown = cause != nullptr ? PyObject_Str(cause) : nullptr;
  const char* text = shown != nullptr ? PyUnicode_AsUTF8AndSize(shown, nullptr) : nullptr;
  if (text == nullptr) PyErr_Clear();
  PyObject* error = PyObject_CallFunction(PyExc_ValueError, "s",
                                          (std::string("envelope is not JSON: ") +
                                           (text != nullptr ? text : "?")).c_str());
  // Only now, since text points into the string owned by shown and was read while the message was
  // built.
  Py_XDECREF(shown);
  if (error == nullptr) {
    Py_XDECREF(cause);
    python_error();
  }
  if (cause != nullptr) PyException_SetCause(error, cause);  // steals cause
  PyErr_SetObject(PyExc_ValueError, error);
  Py_DECREF(error);
  python_error();
}

}  // namespace

PyObject* egress_scrub(PyObject* envelope) {
  PyObject* dumped = dumps_envelope(envelope);
  if (!PyUnicode_Check(dumped)) {
    PyObject* shown = PyObject_Repr(dumped);
    const char* text = shown != nullptr ? PyUnicode_AsUTF8AndSize(shown, nullptr) : nullptr;
    PyErr_Format(PyExc_ValueError, "envelope is not JSON: %s", text != nullptr ? text : "?");
    Py_XDECREF(shown);
    Py_DECREF(dumped);
    python_error();
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(dumped, &size);
  if (utf8 == nullptr) {
    Py_DECREF(dumped);
    python_error();
  }
  // Copied because utf8 points into a buffer owned by dumped, which is dropped on the next line,
  // and because the scrub must not read Python memory without the lock.
  const std::string text(utf8, static_cast<std::size_t>(size));
  Py_DECREF(dumped);

  std::optional<server::scrub::ScrubbedEnvelope> scrubbed;
  std::string failure;
  {
    // The scrub takes no Python object: other threads run meanwhile.
    GilRelease unlocked;
    // A failure is kept as text, as no Python exception may be set while the lock is released. An
    // empty scrubbed marks it afterwards.
    try {
      scrubbed = server::scrub::scrub_envelope_json(text);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!scrubbed) {
    PyErr_Format(PyExc_ValueError, "egress_scrub: %s", failure.c_str());
    python_error();
  }
  PyObject* json_text = PyUnicode_FromStringAndSize(
      scrubbed->envelope_json.data(), static_cast<Py_ssize_t>(scrubbed->envelope_json.size()));
  if (json_text == nullptr) python_error();
  PyObject* loaded = json_call("loads", json_text);
  Py_DECREF(json_text);
  const server::scrub::ScrubOutcome& o = scrubbed->outcome;
  // N hands the reference to loaded over to the tuple, while O adds one for the shared constants.
  // Two modified fields and no NER run give (envelope, 2, False, None, level).
  PyObject* tuple = Py_BuildValue(
      "(NKOOs)", loaded, static_cast<unsigned long long>(o.fields_modified),
      o.ner_ran ? Py_True : Py_False, Py_None, o.applied_trace_level.c_str());
  if (tuple == nullptr) python_error();
  return tuple;
}

}  // namespace fenra::py::server_module
