// The Edge's opaque requests: the send, the handler registration and the adapter that answers
// an inbound request through a Python callable, and the default audience scope.

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/sends.hpp"

namespace fenra::py {

// Carries opaque requests between Python and the edge in both directions. Outbound, send_request
// copies the Python payload into a byte vector while it holds the interpreter lock, sends with the
// lock released, and returns an answer that status_payload can turn into a (status, bytes) tuple.
// Inbound, register_handler wraps a callable in a shared Callback; each request calls it under the
// lock, and read_answer checks what it returned. A handler that raises or returns the wrong shape
// becomes a logged 500 reply, not a Python exception. resolve_default_scope stands apart and only
// builds a small dict.
PyObject* result::status_payload(fenra::edge::OpaqueAnswerReceived&& answer) {
  Ref payload = Ref::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(answer.payload.data()),
      static_cast<Py_ssize_t>(answer.payload.size())));
  if (!payload) return nullptr;
  Ref status = Ref::steal(PyLong_FromUnsignedLong(answer.status));
  if (!status) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still release theirs on return.
  return PyTuple_Pack(2, status.get(), payload.get());
}

namespace edge_module {

namespace {

constexpr const char* kTarget = "fenra_edge::ffi::opaque";

// The handler's return as (status, payload), or the reason it is not one. With the lock.
std::optional<fenra::edge::OpaqueAnswer> read_answer(PyObject* value, std::string& why) {
  if (!PyTuple_Check(value)) {
    why = "expected a (status, payload) tuple";
    return std::nullopt;
  }
  if (PyTuple_Size(value) != 2) {
    why = "expected 2 items, got " + std::to_string(PyTuple_Size(value));
    return std::nullopt;
  }
  // Both items are borrowed from the tuple, so they stay valid only while the caller keeps `value`
  // alive.
  PyObject* status = PyTuple_GetItem(value, 0);
  PyObject* payload = PyTuple_GetItem(value, 1);
  if (!PyLong_Check(status)) {
    why = "status is not an int";
    return std::nullopt;
  }
  const long long number = PyLong_AsLongLong(status);
  // An int too large for long long comes back as -1 with an exception set, so the error check
  // catches it along with the range test. 65535 passes; 65536, -1 and 2**70 all get the same
  // reason. The exception is cleared because the failure is reported through `why`.
  if (PyErr_Occurred() != nullptr || number < 0 || number > 65535) {
    PyErr_Clear();
    why = "status out of range 0..65535";
    return std::nullopt;
  }
  fenra::edge::OpaqueAnswer answer;
  answer.status = static_cast<std::uint16_t>(number);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_Check(payload)) {
    if (PyBytes_AsStringAndSize(payload, &data, &size) != 0) {
      why = take_exception_text();
      return std::nullopt;
    }
  } else if (PyByteArray_Check(payload)) {
    data = PyByteArray_AsString(payload);
    size = PyByteArray_Size(payload);
  } else {
    why = "payload is not bytes-like";
    return std::nullopt;
  }
  // `data` points into the Python object's own buffer; the copy lets the answer outlive that
  // object and be used without the lock.
  answer.payload.assign(reinterpret_cast<const std::uint8_t*>(data),
                        reinterpret_cast<const std::uint8_t*>(data) + size);
  return answer;
}

fenra::edge::OpaqueAnswer fixed(std::uint16_t status, std::string_view text) {
  return {status, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// One reference to the host's callable; taken and given back with the lock, whichever thread
// drops the last copy of the handler.
class Callback {
 public:
  explicit Callback(PyObject* callable) : callable_(Py_NewRef(callable)) {}
  ~Callback() {
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(callable_);
    PyGILState_Release(gil);
  }
  // A copy would release the same single reference a second time in its destructor.
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  // Runs on the runtime worker that dispatches the request; takes the lock for the call.
  fenra::edge::OpaqueAnswer answer(std::uint32_t kind, std::string_view sender,
                                   const std::vector<std::uint8_t>& payload) const {
    const PyGILState_STATE gil = PyGILState_Ensure();
    fenra::edge::OpaqueAnswer out;
    // The arguments are built by hand: the "#" formats of PyObject_CallFunction need a
    // Py_ssize_t length macro this module does not set.
    Ref sender_text = Ref::steal(
        PyUnicode_FromStringAndSize(sender.data(), static_cast<Py_ssize_t>(sender.size())));
    Ref payload_bytes = Ref::steal(PyBytes_FromStringAndSize(
        reinterpret_cast<const char*>(payload.data()), static_cast<Py_ssize_t>(payload.size())));
    // If either argument could not be built, for example because the sender is not valid UTF-8,
    // the call is skipped and the empty result takes the same 500 path as a handler that raised,
    // with the conversion error as the logged text.
    Ref result = sender_text && payload_bytes
                     ? Ref::steal(PyObject_CallFunctionObjArgs(callable_, sender_text.get(),
                                                               payload_bytes.get(), nullptr))
                     : Ref();
    if (!result) {
      const std::string error = take_exception_text();
      base::log::warn(kTarget, "opaque handler raised; replying 500",
                      {{"error", error}, {"kind", std::to_string(kind)}});
      out = fixed(500, "handler raised");
    } else {
      std::string why;
      if (auto read = read_answer(result.get(), why)) {
        out = std::move(*read);
      } else {
        base::log::warn(kTarget, "opaque handler returned a non-(int,bytes) value; replying 500",
                        {{"error", why}, {"kind", std::to_string(kind)}});
        out = fixed(500, "handler returned invalid shape");
      }
    }
    result = Ref();
    PyGILState_Release(gil);
    return out;
  }

 private:
  PyObject* callable_;
};

}  // namespace

// Takes the pending exception out of the interpreter and returns its message, so the error
// indicator is clear afterwards. ValueError("bad") gives "bad", without the class name. Needs the
// lock.
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // PyErr_Fetch hands over ownership of all three objects, any of which may be null.
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(trace);
  std::string text = "(no exception)";
  PyObject* shown = v ? v.get() : t.get();
  if (shown != nullptr) {
    Ref str = Ref::steal(PyObject_Str(shown));
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
    // The UTF-8 buffer belongs to `str`, so it is copied before that reference goes. Converting to
    // text can itself raise, which the clear below discards.
    text = utf8 != nullptr ? utf8 : "(unprintable exception)";
    PyErr_Clear();
  }
  return text;
}

OpaqueCalls::OpaqueCalls(PyObject* self) : state_(state_of(self)) {}

// Copies the payload out of Python, with the lock held. Bytes and bytearray are copied whole;
// another sequence is read item by item, so [1, 255] gives two bytes and [256] raises a
// ValueError. A wrong type raises a TypeError instead.
std::vector<std::uint8_t> bytes_like(std::string_view fn, std::string_view param, PyObject* value) {
  // argument_type_error leaves its message as a pending Python exception; it is taken back out as
  // text so it can travel as a C++ exception.
  const auto refuse = [&](PyObject* got) {
    argument_type_error(fn, param, "bytes-like (bytes, bytearray or a sequence of ints 0-255)",
                        got);
    return PendingError{ExcClass::kTypeError, take_exception_text()};
  };
  std::vector<std::uint8_t> out;
  if (PyBytes_Check(value) || PyByteArray_Check(value)) {
    const char* data = PyBytes_Check(value) ? PyBytes_AsString(value) : PyByteArray_AsString(value);
    const Py_ssize_t size = PyBytes_Check(value) ? PyBytes_Size(value) : PyByteArray_Size(value);
    if (data == nullptr || size < 0) throw PendingError{ExcClass::kTypeError, take_exception_text()};
    out.assign(reinterpret_cast<const std::uint8_t*>(data),
               reinterpret_cast<const std::uint8_t*>(data) + size);
    return out;
  }
  // A str also passes the sequence check, so it has to be refused explicitly.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) throw refuse(value);
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) throw refuse(value);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item || !PyLong_Check(item.get())) throw refuse(item ? item.get() : value);
    const long byte = PyLong_AsLong(item.get());
    if (PyErr_Occurred() != nullptr || byte < 0 || byte > 255) {
      PyErr_Clear();
      throw PendingError{ExcClass::kValueError,
                         std::string(fn) + "() argument '" + std::string(param) +
                             "': byte values must be in range(0, 256)"};
    }
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return out;
}

fenra::edge::OpaqueAnswerReceived OpaqueCalls::send_request(std::string recipient_key_id,
                                                            std::uint32_t kind, PyObject* payload,
                                                            std::uint64_t timeout_ms) {
  // Must come before the lock is released, since it reads Python objects; from here on the send
  // uses only C++ data.
  std::vector<std::uint8_t> bytes = bytes_like("send_opaque_request", "payload", payload);
  GilRelease unlocked;
  try {
    return fenra::edge::send_opaque_request(state_->edge(), recipient_key_id, kind,
                                            std::move(bytes), timeout_ms);
  } catch (const std::exception& e) {
    throw PendingError{ExcClass::kRuntimeError, std::string("send_opaque_request: ") + e.what()};
  }
}

void OpaqueCalls::register_handler(std::uint32_t kind, PyObject* callback) {
  if (PyCallable_Check(callback) == 0) {
    throw PendingError{ExcClass::kValueError, "callback must be callable"};
  }
  // The handler closure may be copied, but Callback may not, so copies share one Callback and the
  // callable is released with the last of them.
  auto held = std::make_shared<const Callback>(callback);
  state_->edge().register_opaque_handler(
      kind, [held, kind](const records::OpaqueRequestWire& request, std::string_view sender) {
        return held->answer(kind, sender, request.payload);
      });
}

PyObject* resolve_default_scope(std::optional<std::string> active_community_id,
                                bool in_family_context) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // An active community wins over the family context: id "c1" with the flag set gives {"kind":
  // "cohort", "cohort_id": "c1"}. Without an id the flag chooses "family" or "self". An empty id
  // still counts as present.
  const char* kind = active_community_id ? "cohort" : in_family_context ? "family" : "self";
  Ref word = Ref::steal(PyUnicode_FromString(kind));
  if (!word || PyDict_SetItemString(dict.get(), "kind", word.get()) != 0) return nullptr;
  if (active_community_id) {
    Ref id = Ref::steal(PyUnicode_FromStringAndSize(
        active_community_id->data(), static_cast<Py_ssize_t>(active_community_id->size())));
    if (!id || PyDict_SetItemString(dict.get(), "cohort_id", id.get()) != 0) return nullptr;
  }
  return dict.release();
}

}  // namespace edge_module
}  // namespace fenra::py
