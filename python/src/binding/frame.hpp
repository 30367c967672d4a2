#pragma once

// The frames generated method wrappers run their call in. Every frame turns a C++ failure into
// a Python exception through capture_current_exception(), once, at this boundary.
//
//   engine_runtime    shared borrow, ensure_usable, lock released, body on the engine's runtime
//   engine_live       shared borrow, lock released, body on the calling thread (it looks the
//                     live engine up itself)
//   engine_unchecked  shared borrow, no usable check, lock held (key store introspection)
//   engine_release    shared borrow, no usable check, lock released (close)
//   engine_exclusive  exclusive borrow, no usable check, lock released (close_blocking)
//   module_release    module function, lock released
//   module            module function, lock held
//
// The argument texts are a table's choice (its rows' `texts`): "plain" (binder and converters
// of args.hpp and convert.hpp) or "qualified" (namespace qualified below).

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/ref.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/runtime.hpp"

namespace fenra::py {

// The instance layout of fenra_persist.Engine.
struct EngineObject {
  PyObject ob_base;
  engine::EngineHandle* handle;
  // Calls inside the handle: > 0 shared borrows, -1 one exclusive borrow. Changed only with
  // the interpreter lock held.
  int borrows;
};

// A new Engine object around `handle` (lock held).
PyObject* wrap_engine_handle(engine::EngineHandle handle);

namespace result {
inline PyObject* none() { return py::none(); }
inline PyObject* str(std::string_view text) { return from_string(text); }
// The same str, built once from the door's own sized memory.
inline PyObject* sized_text(const SizedText& text) { return from_string(text.view()); }
inline PyObject* optional_str(const std::optional<std::string>& text) {
  return from_optional_string(text);
}
inline PyObject* token(std::string_view text) { return from_string(text); }
inline PyObject* size(std::size_t n) { return PyLong_FromSize_t(n); }
inline PyObject* handle(engine::EngineHandle h) { return wrap_engine_handle(std::move(h)); }
inline PyObject* str_list(const std::vector<std::string>& texts) { return from_string_list(texts); }
inline PyObject* manifest(const PinnedManifestText& text) { return from_pinned_manifest(text); }
inline PyObject* flag(bool value) { return PyBool_FromLong(value ? 1 : 0); }
// JSON text of an object, handed to Python as the dict json.loads makes of it.
inline PyObject* json_dict(std::string_view json_text) { return from_json_object(json_text); }
// JSON text of an array, handed to Python as the list json.loads makes of it.
inline PyObject* json_list(std::string_view json_text) { return from_json_array(json_text); }
}  // namespace result

// The "qualified" argument texts: the interpreter's own wording headed by the qualified name
// ("Engine.put_attestation() missing 1 required positional argument: 'signed_attestation_json'"),
// and a conversion refusal "'{type}' object is not an instance of 'str'" ("'None' is not an
// instance of 'str'") carrying the note "while processing '{parameter}'". Data, not a frame:
// the call still runs in the frame its row names.
namespace qualified {

inline constexpr std::string_view kMissingOne = " missing 1 required positional argument: ";
inline constexpr std::string_view kMissingMany = " required positional arguments: ";
inline constexpr std::string_view kUnexpectedKeyword = " got an unexpected keyword argument ";
inline constexpr std::string_view kMultipleValues = " got multiple values for argument ";
inline constexpr std::string_view kNotAnInstance = " is not an instance of ";
inline constexpr std::string_view kNote = "while processing ";

namespace detail {

inline std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

inline void type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

inline std::string utf8(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return "?";
  }
  return std::string(data, static_cast<std::size_t>(size));
}

// The name of the value's type, as the interpreter's own conversion messages quote it.
inline std::string type_name(PyObject* value) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return utf8(name.get());
}

// Attaches the note naming the parameter to the exception set now; the class and text stay.
inline void note_parameter(std::string_view param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  if (value != nullptr) {
    const std::string note = std::string(kNote) + quoted(param);
    Ref result = Ref::steal(PyObject_CallMethod(value, "add_note", "s", note.c_str()));
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
}

}  // namespace detail

// As py::bind, worded as the interpreter words a method of `cls`.
inline bool bind(std::string_view cls, const Signature& sig, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, BoundArgs& out) {
  const std::string head = std::string(cls) + "." + sig.name() + "()";
  const auto& params = sig.params();
  out.assign(params.size(), nullptr);
  if (static_cast<std::size_t>(nargs) > params.size()) {
    const std::size_t n = params.size();
    detail::type_error(head + " takes " + std::to_string(n) + " positional argument" +
                       (n == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                       (nargs == 1 ? " was" : " were") + " given");
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
  for (Py_ssize_t k = 0; k < count; ++k) {
    const std::string key = detail::utf8(PyTuple_GetItem(kwnames, k));
    std::size_t index = 0;
    while (index < params.size() && params[index].name != key) ++index;
    if (index == params.size()) {
      detail::type_error(head + std::string(kUnexpectedKeyword) + detail::quoted(key));
      return false;
    }
    if (out[index] != nullptr) {
      detail::type_error(head + std::string(kMultipleValues) + detail::quoted(key));
      return false;
    }
    out[index] = args[nargs + k];
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out[i] == nullptr) missing.push_back(detail::quoted(params[i].name));
  }
  if (missing.empty()) return true;
  if (missing.size() == 1) {
    detail::type_error(head + std::string(kMissingOne) + missing[0]);
    return false;
  }
  // 'a' and 'b'; 'a', 'b', and 'c'
  std::string names;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += missing[i];
  }
  detail::type_error(head + " missing " + std::to_string(missing.size()) +
                     std::string(kMissingMany) + names);
  return false;
}

// A required text parameter: a str (or subclass) as UTF-8; lone surrogates keep the
// interpreter's own encoding error, with the note.
inline bool to_string(std::string_view, std::string_view param, PyObject* value, std::string& out) {
  if (value == nullptr) return true;
  if (!PyUnicode_Check(value)) {
    if (value == Py_None) {
      detail::type_error("'None'" + std::string(kNotAnInstance) + "'str'");
    } else {
      detail::type_error(detail::quoted(detail::type_name(value)) + " object" +
                         std::string(kNotAnInstance) + "'str'");
    }
    detail::note_parameter(param);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) {
    detail::note_parameter(param);
    return false;
  }
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// A sequence of str (a list, a tuple, ...), its elements in sequence order. A str is a sequence
// of characters, never taken for a list of texts: it has a refusal of its own. An element that
// is no str is refused as a text parameter is; each refusal carries the note.
inline bool to_string_sequence(std::string_view fn, std::string_view param, PyObject* value,
                               std::vector<std::string>& out) {
  if (value == nullptr) return true;
  if (PyUnicode_Check(value)) {
    detail::type_error("a 'str' cannot be taken as a list of 'str'");
    detail::note_parameter(param);
    return false;
  }
  if (!PySequence_Check(value)) {
    detail::type_error(detail::quoted(detail::type_name(value)) + " object" +
                       std::string(kNotAnInstance) + "'Sequence'");
    detail::note_parameter(param);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) {
    detail::note_parameter(param);
    return false;
  }
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) {
      detail::note_parameter(param);
      return false;
    }
    std::string text;
    if (!to_string(fn, param, item.get(), text)) return false;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return true;
}

// As to_string_sequence, but a str is refused in the words of a list conversion ("Can't extract
// `str` to `Vec`"), with the note.
inline bool to_string_list(std::string_view fn, std::string_view param, PyObject* value,
                           std::vector<std::string>& out) {
  if (value != nullptr && PyUnicode_Check(value)) {
    detail::type_error("Can't extract `str` to `Vec`");
    detail::note_parameter(param);
    return false;
  }
  return to_string_sequence(fn, param, value, out);
}

}  // namespace qualified

namespace frame {

namespace detail {

// Runs `call` and converts its value with `convert`, or captures its failure; `released` says
// whether the interpreter lock is let go around the call.
template <typename Call, typename Convert>
PyObject* run(bool released, Call&& call, Convert&& convert) {
  using R = std::invoke_result_t<Call&>;
  std::optional<PendingError> failure;
  if constexpr (std::is_void_v<R>) {
    {
      std::optional<GilRelease> unlocked;
      if (released) unlocked.emplace();
      try {
        call();
      } catch (...) {
        failure = capture_current_exception();
      }
    }
    if (failure) return raise(*failure);
    return convert();
  } else {
    std::optional<R> value;
    {
      std::optional<GilRelease> unlocked;
      if (released) unlocked.emplace();
      try {
        value.emplace(call());
      } catch (...) {
        failure = capture_current_exception();
      }
    }
    if (failure) return raise(*failure);
    return convert(std::move(*value));
  }
}

class Borrow {
 public:
  Borrow(EngineObject* self, bool exclusive) : self_(self), exclusive_(exclusive) {}
  // Sets RuntimeError and returns false on a conflict.
  bool take() {
    if (self_->handle == nullptr) {
      PyErr_SetString(PyExc_RuntimeError, "Engine handle is not initialised");
      return false;
    }
    if (self_->borrows < 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return false;
    }
    if (exclusive_ && self_->borrows != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return false;
    }
    self_->borrows = exclusive_ ? -1 : self_->borrows + 1;
    taken_ = true;
    return true;
  }
  ~Borrow() {
    if (taken_) self_->borrows = exclusive_ ? 0 : self_->borrows - 1;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

 private:
  EngineObject* self_;
  bool exclusive_;
  bool taken_ = false;
};

template <typename Body, typename Convert>
PyObject* engine(PyObject* self, bool exclusive, bool check, bool released, Body&& body,
                 Convert&& convert) {
  auto* object = reinterpret_cast<EngineObject*>(self);
  Borrow borrow(object, exclusive);
  if (!borrow.take()) return nullptr;
  engine::EngineHandle& handle = *object->handle;
  if (check) {
    try {
      handle.ensure_usable();
    } catch (...) {
      return raise(capture_current_exception());
    }
  }
  return run(
      released, [&] { return body(handle); }, std::forward<Convert>(convert));
}

}  // namespace detail

// The body runs to completion on the calling thread, with the interpreter lock released, under
// a runtime hold of the call's own (a share of the handle), taken after the usable check and
// dropped on every path: a close during the call does not retire the runtime under it, and the
// last share hands the runtime to the teardown thread. A thread of the runtime itself is refused
// as block_on refuses it, and a handle whose share was retired fails as EngineHandle::run does.
template <typename Body, typename Convert>
PyObject* engine_runtime(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(
      self, false, true, true,
      [&](engine::EngineHandle& h) {
        if (engine::Runtime::in_runtime_context()) {
          throw engine::RuntimeError(engine::RuntimeError::Kind::kNestedBlock,
                                     engine::kNestedBlockMessage);
        }
        if (!h.has_runtime()) throw engine::EngineError::runtime_retired();
        const engine::EngineHandle hold = h.share();
        return body(h);
      },
      std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* engine_live(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, false, false, true, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* engine_unchecked(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, false, false, false, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* engine_release(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, false, false, true, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* engine_exclusive(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, true, false, true, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* module_release(PyObject*, Body&& body, Convert&& convert) {
  return detail::run(true, std::forward<Body>(body), std::forward<Convert>(convert));
}
template <typename Body, typename Convert>
PyObject* module(PyObject*, Body&& body, Convert&& convert) {
  return detail::run(false, std::forward<Body>(body), std::forward<Convert>(convert));
}

}  // namespace frame
}  // namespace fenra::py

// ---- identity and key plane: bytes arguments, calling-thread methods, byte and dict results --

namespace fenra::py {

// A dict of str keys in the order given, each value made by `make` (a new reference or null).
// Null with the interpreter's error set when any step fails.
template <typename Make>
PyObject* ordered_dict(std::initializer_list<const char*> keys, Make&& make) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  std::size_t i = 0;
  for (const char* key : keys) {
    Ref value = Ref::steal(make(i++));
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The two halves of a bound hybrid signature as the doors hand them back.
struct SignaturePair {
  std::vector<std::uint8_t> classical_sig;
  std::vector<std::uint8_t> pqc_sig;
};

// The public halves of the local identity's self-encryption keys, standard padded base64.
struct SelfEncKeysText {
  std::string x25519_base64;
  std::string ml_kem_768_base64;
};

// A trace batch refused by ingest: the class it is raised as, its kind token and, when it has
// one, the detail that becomes the exception's second argument.
struct IngestRefusal {
  bool server_fault = false;  // RuntimeError; otherwise ValueError
  std::string kind;
  std::optional<std::string> detail;
};
// The six counts of an accepted batch, in the order they are handed back.
struct IngestCounts {
  std::uint64_t values[6] = {};
};
using IngestDoorOutcome = std::variant<IngestCounts, IngestRefusal>;

namespace result {
inline PyObject* bytes(const std::vector<std::uint8_t>& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}
inline PyObject* signature_pair(const SignaturePair& pair) {
  return ordered_dict({"classical_sig", "pqc_sig"}, [&](std::size_t i) {
    return bytes(i == 0 ? pair.classical_sig : pair.pqc_sig);
  });
}
inline PyObject* self_enc_keys(const SelfEncKeysText& keys) {
  return ordered_dict({"x25519_base64", "ml_kem_768_base64"}, [&](std::size_t i) {
    return str(i == 0 ? keys.x25519_base64 : keys.ml_kem_768_base64);
  });
}
// {"envelopes_processed", ..., "signatures_verified"}, or the refusal raised with (kind) or
// (kind, detail) as its arguments.
inline PyObject* batch_summary(const IngestDoorOutcome& outcome) {
  if (const auto* refusal = std::get_if<IngestRefusal>(&outcome)) {
    Ref kind = Ref::steal(from_string(refusal->kind));
    Ref detail = refusal->detail ? Ref::steal(from_string(*refusal->detail)) : Ref();
    if (!kind || (refusal->detail && !detail)) return nullptr;
    Ref args = Ref::steal(detail ? PyTuple_Pack(2, kind.get(), detail.get())
                                 : PyTuple_Pack(1, kind.get()));
    if (!args) return nullptr;
    PyErr_SetObject(refusal->server_fault ? PyExc_RuntimeError : PyExc_ValueError, args.get());
    return nullptr;
  }
  const IngestCounts& counts = std::get<IngestCounts>(outcome);
  return ordered_dict({"envelopes_processed", "trace_events_inserted", "trace_events_conflicted",
                       "trace_llm_calls_inserted", "scrubbed_fields", "signatures_verified"},
                      [&](std::size_t i) { return PyLong_FromUnsignedLongLong(counts.values[i]); });
}
}  // namespace result

namespace frame {
// Shared borrow, ensure_usable, body on the calling thread with the interpreter lock held: the
// methods that only read configured keys or sign with a software seed, and never wait.
template <typename Body, typename Convert>
PyObject* engine_local(PyObject* self, Body&& body, Convert&& convert) {
  return detail::engine(self, false, true, false, std::forward<Body>(body),
                        std::forward<Convert>(convert));
}
}  // namespace frame

}  // namespace fenra::py

namespace fenra::py::result {
// A signed 64-bit count as a Python int.
inline PyObject* count(std::int64_t n) { return PyLong_FromLongLong(n); }
}  // namespace fenra::py::result

// ---- signed 64-bit integer parameters in the "qualified" wording ------------------------------

namespace fenra::py::qualified {

// An int (or an object with __index__) as a signed 64-bit value. A refusal keeps the
// interpreter's own TypeError or OverflowError text and gets the note naming the parameter.
inline bool to_i64(std::string_view, std::string_view param, PyObject* value, std::int64_t& out) {
  if (value == nullptr) return true;
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) {
    detail::note_parameter(param);
    return false;
  }
  out = static_cast<std::int64_t>(n);
  return true;
}

// As to_i64; None (or an omitted argument) is absent.
inline bool to_optional_i64(std::string_view fn, std::string_view param, PyObject* value,
                            std::optional<std::int64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::int64_t n = 0;
  if (!to_i64(fn, param, value, n)) return false;
  out = n;
  return true;
}

}  // namespace fenra::py::qualified

namespace fenra::py::qualified {

// An optional text parameter: None (or an omitted argument) is absent; anything else is read as
// to_string reads it, with its refusals.
inline bool to_optional_string(std::string_view fn, std::string_view param, PyObject* value,
                               std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::string text;
  if (!to_string(fn, param, value, text)) return false;
  out = std::move(text);
  return true;
}

}  // namespace fenra::py::qualified

// ---- verification and outbound queue: float and 32-bit integer arguments, outcome and row
// results --

#include <climits>

#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/outbound_queue.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/store/common/outbound_words.hpp"

namespace fenra::py {

namespace convert_detail {

inline std::string type_name_of(PyObject* value) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  return qualified::detail::utf8(name.get());
}

// An int (anything with __index__) within [lo, hi]. Beyond the signed 64-bit range the
// interpreter's own OverflowError; beyond [lo, hi] inside it, "out of range integral type
// conversion attempted". A value without __index__ keeps the interpreter's TypeError.
inline bool index_in_range(PyObject* value, long long lo, long long hi, long long& out) {
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const long long n = PyLong_AsLongLong(index.get());
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < lo || n > hi) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = n;
  return true;
}

}  // namespace convert_detail

// None or absent: none. Otherwise anything float() takes (an int included); another type is a
// TypeError naming the parameter.
inline bool to_optional_double(std::string_view fn, std::string_view param, PyObject* value,
                               std::optional<double>& out) {
  if (value == nullptr || value == Py_None) return true;
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    argument_type_error(fn, param, "float", value);
    return false;
  }
  out = d;
  return true;
}

inline bool to_i32(std::string_view fn, std::string_view param, PyObject* value,
                   std::int32_t& out) {
  if (value == nullptr) return true;
  if (!PyIndex_Check(value)) {
    argument_type_error(fn, param, "int", value);
    return false;
  }
  long long n = 0;
  if (!convert_detail::index_in_range(value, INT32_MIN, INT32_MAX, n)) return false;
  out = static_cast<std::int32_t>(n);
  return true;
}

namespace qualified {

// The worded forms of the other converters: the interpreter's own failure (its class and text)
// with the note naming the parameter; a value of the wrong type reads "'{type}' object is not
// an instance of '{expected}'".
inline bool to_bytes(std::string_view, std::string_view param, PyObject* value,
                     std::vector<std::uint8_t>& out) {
  if (value == nullptr) return true;
  if (!PyBytes_Check(value)) {
    detail::type_error(detail::quoted(convert_detail::type_name_of(value)) + " object" +
                       std::string(kNotAnInstance) + "'bytes'");
    detail::note_parameter(param);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) {
    detail::note_parameter(param);
    return false;
  }
  out.assign(reinterpret_cast<const std::uint8_t*>(data),
             reinterpret_cast<const std::uint8_t*>(data) + size);
  return true;
}

inline bool to_bool(std::string_view, std::string_view param, PyObject* value, bool& out) {
  if (value == nullptr) return true;
  if (!PyBool_Check(value)) {
    detail::type_error(detail::quoted(convert_detail::type_name_of(value)) + " object" +
                       std::string(kNotAnInstance) + "'bool'");
    detail::note_parameter(param);
    return false;
  }
  out = value == Py_True;
  return true;
}

// An unsigned 64-bit parameter through the interpreter's index protocol, keeping its own
// TypeError or OverflowError (a negative or too large int).
inline bool to_u64(std::string_view, std::string_view param, PyObject* value, std::uint64_t& out) {
  if (value == nullptr) return true;
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) {
    detail::note_parameter(param);
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    detail::note_parameter(param);
    return false;
  }
  out = static_cast<std::uint64_t>(n);
  return true;
}

inline bool to_i32(std::string_view, std::string_view param, PyObject* value, std::int32_t& out) {
  if (value == nullptr) return true;
  long long n = 0;
  if (!convert_detail::index_in_range(value, INT32_MIN, INT32_MAX, n)) {
    detail::note_parameter(param);
    return false;
  }
  out = static_cast<std::int32_t>(n);
  return true;
}

// An unsigned 16-bit parameter (a symbol index): the interpreter's TypeError for a value that is
// not an integer and its OverflowError beyond the signed 64-bit range, "out of range integral
// type conversion attempted" outside 0..65535.
inline bool to_u16(std::string_view, std::string_view param, PyObject* value, std::uint16_t& out) {
  if (value == nullptr) return true;
  long long n = 0;
  if (!convert_detail::index_in_range(value, 0, 0xFFFF, n)) {
    detail::note_parameter(param);
    return false;
  }
  out = static_cast<std::uint16_t>(n);
  return true;
}

}  // namespace qualified

namespace result {

// {"outcome": word, "row_age_seconds": float for a pending row accepted on its age, else None}.
inline PyObject* verify_outcome(const records::VerifyOutcome& outcome) {
  using K = records::VerifyOutcome::Kind;
  return ordered_dict({"outcome", "row_age_seconds"}, [&](std::size_t i) -> PyObject* {
    if (i == 0) return str(records::wire_word(outcome.kind));
    if (outcome.kind != K::Ed25519VerifiedHybridPending) return none();
    const auto ns = outcome.row_age.count();
    return PyFloat_FromDouble(static_cast<double>(ns / 1'000'000'000) +
                              static_cast<double>(ns % 1'000'000'000) / 1e9);
  });
}

// {"verified": True, "schema_version": the trace's own version text}.
inline PyObject* trace_verified(const std::string& schema_version) {
  return ordered_dict({"verified", "schema_version"}, [&](std::size_t i) -> PyObject* {
    return i == 0 ? flag(true) : str(schema_version);
  });
}

namespace outbound_detail {

inline PyObject* instant(const base::Instant& at) {
  return str(federation::admission::message_instant(at));
}
template <typename T, typename Make>
PyObject* optional(const std::optional<T>& value, Make&& make) {
  return value ? make(*value) : none();
}
inline PyObject* byte_string(std::span<const std::uint8_t> data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}
}  // namespace outbound_detail

// The outbound row dict: the 28 columns in table order, every key present, absent values None,
// instants as RFC 3339 UTC text with "+00:00".
inline PyObject* outbound_row_dict(const federation::OutboundRow& row) {
  namespace d = outbound_detail;
  const auto text = [](const std::string& t) { return str(t); };
  const auto at = [](const base::Instant& t) { return d::instant(t); };
  return ordered_dict(
      {"queue_id",
       "sender_key_id",
       "destination_key_id",
       "message_type",
       "edge_schema_version",
       "envelope_bytes",
       "body_sha256",
       "body_size_bytes",
       "status",
       "enqueued_at",
       "next_attempt_after",
       "last_attempt_at",
       "transport_delivered_at",
       "delivered_at",
       "abandoned_at",
       "abandoned_reason",
       "attempt_count",
       "max_attempts",
       "ttl_seconds",
       "last_error_class",
       "last_error_detail",
       "last_transport",
       "requires_ack",
       "ack_timeout_seconds",
       "ack_envelope_bytes",
       "ack_received_at",
       "claimed_until",
       "claimed_by"},
      [&](std::size_t i) -> PyObject* {
        switch (i) {
          case 0:
            return str(row.queue_id);
          case 1:
            return str(row.sender_key_id);
          case 2:
            return str(row.destination_key_id);
          case 3:
            return str(row.message_type);
          case 4:
            return str(row.edge_schema_version);
          case 5:
            return d::byte_string(row.envelope_bytes);
          case 6:
            return d::byte_string(row.body_sha256);
          case 7:
            return PyLong_FromLong(row.body_size_bytes);
          case 8:
            return str(store::outbound_status_word(row.status));
          case 9:
            return at(row.enqueued_at);
          case 10:
            return at(row.next_attempt_after);
          case 11:
            return d::optional(row.last_attempt_at, at);
          case 12:
            return d::optional(row.transport_delivered_at, at);
          case 13:
            return d::optional(row.delivered_at, at);
          case 14:
            return d::optional(row.abandoned_at, at);
          case 15:
            return d::optional(row.abandoned_reason, [](federation::AbandonedReason r) {
              return str(store::abandoned_reason_word(r));
            });
          case 16:
            return PyLong_FromLong(row.attempt_count);
          case 17:
            return PyLong_FromLong(row.max_attempts);
          case 18:
            return PyLong_FromLongLong(row.ttl_seconds);
          case 19:
            return d::optional(row.last_error_class, text);
          case 20:
            return d::optional(row.last_error_detail, text);
          case 21:
            return d::optional(row.last_transport, text);
          case 22:
            return flag(row.requires_ack);
          case 23:
            return d::optional(row.ack_timeout_seconds,
                               [](std::int64_t n) { return PyLong_FromLongLong(n); });
          case 24:
            return d::optional(row.ack_envelope_bytes, [](const std::vector<std::uint8_t>& b) {
              return d::byte_string(b);
            });
          case 25:
            return d::optional(row.ack_received_at, at);
          case 26:
            return d::optional(row.claimed_until, at);
          default:
            return d::optional(row.claimed_by, text);
        }
      });
}

inline PyObject* optional_outbound_row(const std::optional<federation::OutboundRow>& row) {
  return row ? outbound_row_dict(*row) : none();
}

// A new list of row dicts in the order given; null when any row cannot be turned into one.
inline PyObject* outbound_rows(const std::vector<federation::OutboundRow>& rows) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const federation::OutboundRow& row : rows) {
    Ref dict = Ref::steal(outbound_row_dict(row));
    if (!dict || PyList_Append(list.get(), dict.get()) != 0) return nullptr;
  }
  return list.release();
}

// {"outcome": "retrying", "attempt": n} or {"outcome": "abandoned", "attempt": None}.
inline PyObject* failure_outcome(const federation::FailureOutcome& outcome) {
  const bool retrying = outcome.kind == federation::FailureOutcome::Kind::Retrying;
  return ordered_dict({"outcome", "attempt"}, [&](std::size_t i) -> PyObject* {
    if (i == 0) return str(retrying ? "retrying" : "abandoned");
    return retrying ? PyLong_FromLong(outcome.attempt) : none();
  });
}

}  // namespace result
}  // namespace fenra::py
// ---- byte ranges of stored blobs ----------------------------------------------------------------

namespace fenra::py {

// An external reference with the range a read asked of it, the end clamped to its last byte:
// nothing is fetched.
struct ExternalRangeText {
  std::string uri;
  std::uint64_t start = 0;
  std::uint64_t end_inclusive = 0;
};
// A storage-layer range read: no row (monostate), the bytes, or the external reference.
using ByteRangeAnswer =
    std::variant<std::monostate, std::vector<std::uint8_t>, ExternalRangeText>;

namespace result {
// None, or a tuple of bytes objects in the order given.
inline PyObject* optional_bytes_tuple(
    const std::optional<std::vector<std::vector<std::uint8_t>>>& parts) {
  if (!parts) return none();
  Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(parts->size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    PyObject* item = bytes((*parts)[i]);
    if (item == nullptr) return nullptr;
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return tuple.release();
}

// None, or one bytes object.
inline PyObject* optional_bytes(const std::optional<std::vector<std::uint8_t>>& data) {
  return data ? bytes(*data) : none();
}

// None, bytes, or {"external_uri", "range_start", "range_end_inclusive"} in that order.
inline PyObject* byte_range(const ByteRangeAnswer& answer) {
  if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&answer)) return bytes(*data);
  if (const auto* ref = std::get_if<ExternalRangeText>(&answer)) {
    return ordered_dict({"external_uri", "range_start", "range_end_inclusive"},
                        [&](std::size_t i) {
                          if (i == 0) return str(ref->uri);
                          return PyLong_FromUnsignedLongLong(i == 1 ? ref->start
                                                                    : ref->end_inclusive);
                        });
  }
  return none();
}
}  // namespace result

}  // namespace fenra::py

// ---- offsets taken through the interpreter's index conversion ----------------------------------

namespace fenra::py {

// An unsigned 64-bit parameter read as the interpreter reads an index: any int (True and False
// as 1 and 0) or object with __index__; anything else TypeError naming the parameter, a
// negative value or one above 2**64 - 1 the interpreter's own OverflowError.
inline bool to_index_u64(std::string_view fn, std::string_view param, PyObject* value,
                         std::uint64_t& out) {
  if (value == nullptr) return true;
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      argument_type_error(fn, param, "int", value);
    }
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(index.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::uint64_t>(n);
  return true;
}

// None, or an unsigned 64-bit parameter read as to_index_u64 reads it (its refusals).
inline bool to_optional_index_u64(std::string_view fn, std::string_view param, PyObject* value,
                                  std::optional<std::uint64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t n = 0;
  if (!to_index_u64(fn, param, value, n)) return false;
  out = n;
  return true;
}

}  // namespace fenra::py

// ---- families, communities and accords: the counted argument texts ----------------------------

namespace fenra::py::counted {

// As qualified::bind, but a surplus positional argument is worded with the count as these
// methods give it: "takes 1 positional arguments but 2 were given", "takes from 1 to 2
// positional arguments but 3 were given", "was" when one was given.
inline bool bind(std::string_view cls, const Signature& sig, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, BoundArgs& out) {
  const auto& params = sig.params();
  if (static_cast<std::size_t>(nargs) > params.size()) {
    std::size_t required = 0;
    for (const Param& param : params) required += param.required ? 1 : 0;
    const std::string most = std::to_string(params.size());
    const std::string range =
        required == params.size() ? most : "from " + std::to_string(required) + " to " + most;
    qualified::detail::type_error(std::string(cls) + "." + sig.name() + "() takes " + range +
                                  " positional arguments but " + std::to_string(nargs) +
                                  (nargs == 1 ? " was" : " were") + " given");
    return false;
  }
  return qualified::bind(cls, sig, args, nargs, kwnames, out);
}

}  // namespace fenra::py::counted
