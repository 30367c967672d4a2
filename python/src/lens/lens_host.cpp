// The host call operations and the host engine's signing key id, reached only through the
// engine object's Python methods (it may come from a separately built module copy).

#include "lens/lens_host.hpp"

#include <string>

#include "binding/convert.hpp"
#include "binding/ref.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/records/key_id.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type);
  Ref v = Ref::steal(value);
  Ref tb = Ref::steal(traceback);
  std::string name = "Exception";
  if (t) {
    Ref n = Ref::steal(PyObject_GetAttrString(t.get(), "__name__"));
    if (n) {
      if (const char* text = PyUnicode_AsUTF8AndSize(n.get(), nullptr)) name = text;
    }
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (v) {
    Ref s = Ref::steal(PyObject_Str(v.get()));
    if (s) {
      Py_ssize_t size = 0;
      if (const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size)) {
        text.assign(data, static_cast<std::size_t>(size));
      }
    }
    PyErr_Clear();
  }
  return name + ": " + text;
}

Ref call_method0(PyObject* object, const char* name, std::string& error) {
  Ref result = Ref::steal(PyObject_CallMethod(object, name, nullptr));
  if (!result) error = take_exception_text();
  return result;
}

Ref call_method1(PyObject* object, const char* name, PyObject* arg, std::string& error) {
  Ref method = Ref::steal(PyObject_GetAttrString(object, name));
  if (!method) {
    error = take_exception_text();
    return Ref();
  }
  Ref result = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), arg, nullptr));
  if (!result) error = take_exception_text();
  return result;
}

std::optional<std::string> utf8_of(PyObject* value, const char* what) {
  if (!PyUnicode_Check(value)) {
    argument_type_error(what, "result", "str", value);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

PyObject* raise_text(PyObject* cls, const std::string& text) {
  PyErr_SetString(cls, text.c_str());
  return nullptr;
}

namespace {

std::string_view trim_unicode_space(std::string_view text) {
  // The ASCII white space and the two-byte NEL/NBSP forms that base64 text can carry around it.
  auto space_at_front = [](std::string_view t) -> std::size_t {
    if (t.empty()) return 0;
    const unsigned char c = static_cast<unsigned char>(t.front());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (t.size() >= 2 && c == 0xc2 &&
        (static_cast<unsigned char>(t[1]) == 0x85 || static_cast<unsigned char>(t[1]) == 0xa0)) {
      return 2;
    }
    return 0;
  };
  while (std::size_t n = space_at_front(text)) text.remove_prefix(n);
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
      text.remove_suffix(1);
    } else if (text.size() >= 2 && static_cast<unsigned char>(text[text.size() - 2]) == 0xc2 &&
               (c == 0x85 || c == 0xa0)) {
      text.remove_suffix(2);
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_b64_text(std::string_view text,
                                                         std::string& error) {
  try {
    return base::base64_decode(trim_unicode_space(text));
  } catch (const base::Error& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::optional<std::string> engine_signing_key_id(PyObject* engine) {
  std::string error;
  Ref label = call_method0(engine, "local_key_id", error);
  if (!label) {
    raise_text(PyExc_RuntimeError, "engine.local_key_id(): " + error);
    return std::nullopt;
  }
  const std::optional<std::string> label_text = utf8_of(label.get(), "engine.local_key_id");
  if (!label_text) return std::nullopt;
  Ref key = call_method0(engine, "local_public_key_b64", error);
  if (!key) {
    raise_text(PyExc_RuntimeError, "engine.local_public_key_b64(): " + error);
    return std::nullopt;
  }
  const std::optional<std::string> key_text = utf8_of(key.get(), "engine.local_public_key_b64");
  if (!key_text) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> bytes = decode_b64_text(*key_text, error);
  if (!bytes) {
    raise_text(PyExc_RuntimeError, "decode local_public_key_b64: " + error);
    return std::nullopt;
  }
  if (bytes->size() != 32) {
    raise_text(PyExc_RuntimeError,
               "engine.local_public_key_b64() is not usable: federation key id derivation needs "
               "a 32-byte Ed25519 public key, got " +
                   std::to_string(bytes->size()) +
                   " bytes — a non-Ed25519 signer has no federation identity, and deriving over "
                   "its key would mint a well-formed id that no federation_keys row can match");
    return std::nullopt;
  }
  return records::format_key_id(*label_text, std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

}  // namespace fenra::py::lens
