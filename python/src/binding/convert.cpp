/*
 * Converts between Python objects and C++ values, one function per type. The to_ functions read
 * one bound argument and return false with a Python exception set when it does not fit; they write
 * `out` only once the whole value has converted, so a failure leaves it as it was. The from_
 * functions return a new reference that the caller owns, or null with an exception set. Temporary
 * objects are held in Ref so that early returns release them.
 */
#include "binding/convert.hpp"

#include <string>
#include <utility>

#include "binding/ref.hpp"

namespace fenra::py {

namespace {

// Runs while an error message is being built, so its own failures are cleared and replaced by
// "object"; the caller is about to set the TypeError that matters.
std::string type_name(PyObject* object) {
  Ref name =
      Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (text == nullptr) {
    PyErr_Clear();
    return "object";
  }
  // The characters belong to the str held by `name`. They are copied into the returned string
  // before `name` is released.
  return text;
}

}  // namespace

// With fn "f", param "x", expected "str" and an int, the text is: f() argument 'x' must be str,
// not int.
void argument_type_error(std::string_view fn, std::string_view param, std::string_view expected,
                         PyObject* got) {
  const std::string text = std::string(fn) + "() argument '" + std::string(param) + "' must be " +
                           std::string(expected) + ", not " + type_name(got);
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

bool to_string(std::string_view fn, std::string_view param, PyObject* value, std::string& out) {
  if (value == nullptr) return true;
  if (!PyUnicode_Check(value)) {
    argument_type_error(fn, param, "str", value);
    return false;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;  // lone surrogates: the codec's UnicodeEncodeError
  // Copies by size, so a NUL inside the text is kept.
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_string(std::string_view fn, std::string_view param, PyObject* value,
                        std::optional<std::string>& out) {
  // None is treated like an omitted argument: `out` is left as it is and not reset, so the
  // caller's starting value stands.
  if (value == nullptr || value == Py_None) return true;
  std::string text;
  if (!to_string(fn, param, value, text)) return false;
  out = std::move(text);
  return true;
}

// Takes only True and False. Truthy values such as 1 or a non-empty str are refused.
bool to_bool(std::string_view fn, std::string_view param, PyObject* value, bool& out) {
  if (value == nullptr) return true;
  if (!PyBool_Check(value)) {
    argument_type_error(fn, param, "bool", value);
    return false;
  }
  // True and False are single objects, so comparing the address is enough.
  out = value == Py_True;
  return true;
}

bool to_double(std::string_view fn, std::string_view param, PyObject* value, double& out) {
  if (value == nullptr) return true;
  if (!PyFloat_Check(value) && !PyLong_Check(value)) {
    argument_type_error(fn, param, "float", value);
    return false;
  }
  const double d = PyFloat_AsDouble(value);
  // -1.0 is also a valid result, so only a pending exception marks failure. An int too large for a
  // double ends here with OverflowError.
  if (d == -1.0 && PyErr_Occurred()) return false;
  out = d;
  return true;
}

bool to_u64(std::string_view fn, std::string_view param, PyObject* value, std::uint64_t& out) {
  // An omitted argument keeps the default already in `out`, as every converter here does.
  if (value == nullptr) return true;
  // bool is a subclass of int and would pass the first check, so it is refused by name; otherwise
  // True would be read as 1.
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    argument_type_error(fn, param, "int", value);
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // The error marker equals 18446744073709551615, the largest valid value, so the pending
  // exception has to be checked as well.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // A negative int raises OverflowError here too; keep the interpreter's own message.
    return false;
  }
  out = static_cast<std::uint64_t>(n);
  return true;
}

bool to_optional_u64(std::string_view fn, std::string_view param, PyObject* value,
                     std::optional<std::uint64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t n = 0;
  if (!to_u64(fn, param, value, n)) return false;
  out = n;
  return true;
}

// Reads through a wider signed type so that the range check sees the true value: 4294967295 is
// accepted, while 4294967296 and -1 raise OverflowError. Narrowing first would turn 4294967296
// into 0.
bool to_optional_u32(std::string_view fn, std::string_view param, PyObject* value,
                     std::optional<std::uint32_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyLong_Check(value) || PyBool_Check(value)) {
    argument_type_error(fn, param, "int", value);
    return false;
  }
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0 || n > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool to_u32(std::string_view fn, std::string_view param, PyObject* value, std::uint32_t& out) {
  if (value == nullptr) return true;
  // Wider than the optional form above: anything with __index__ is taken, including integer types
  // that do not derive from int, and bool, so True gives 1.
  if (!PyIndex_Check(value)) {
    argument_type_error(fn, param, "int", value);
    return false;
  }
  // Runs the object's own __index__, which may raise; that exception is passed on unchanged. The
  // result is a real int, which the conversion below needs.
  Ref index = Ref::steal(PyNumber_Index(value));
  if (!index) return false;
  const long long n = PyLong_AsLongLong(index.get());
  if (n == -1 && PyErr_Occurred()) return false;
  if (n < 0 || n > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::uint32_t>(n);
  return true;
}

bool to_bytes(std::string_view fn, std::string_view param, PyObject* value,
              std::vector<std::uint8_t>& out) {
  if (value == nullptr) return true;
  // Only bytes and its subclasses pass; a bytearray or memoryview is refused.
  if (!PyBytes_Check(value)) {
    argument_type_error(fn, param, "bytes", value);
    return false;
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  // Passing a size pointer lets the data contain zero bytes, which would be an error without it.
  if (PyBytes_AsStringAndSize(value, &data, &size) != 0) return false;
  out.assign(reinterpret_cast<const std::uint8_t*>(data),
             reinterpret_cast<const std::uint8_t*>(data) + size);
  return true;
}

bool to_string_sequence(std::string_view fn, std::string_view param, PyObject* value,
                        std::vector<std::string>& out) {
  if (value == nullptr) return true;
  // A str is itself a sequence, and "abc" would otherwise become the three items a, b and c. Sets
  // and dicts fail the sequence check.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    argument_type_error(fn, param, "a sequence of str", value);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  // Items gather in a local vector, so a bad item halfway through does not leave `out` partly
  // replaced.
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Gives a new reference, released at the end of each turn, after to_string has copied the
    // text. A sequence that shrinks meanwhile raises IndexError here.
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    std::string text;
    // A wrong item is reported under the whole parameter's name, with the type of the item: a list
    // holding 3 gives "must be str, not int".
    if (!to_string(fn, param, item.get(), text)) return false;
    texts.push_back(std::move(text));
  }
  out = std::move(texts);
  return true;
}

namespace {

// json.loads of `json_text` when `is_kind` holds for what it gives; else TypeError
// "outcome is not {an object / an array}: {repr}".
PyObject* from_json_of_kind(std::string_view json_text, int (*is_kind)(PyObject*),
                            std::string_view kind) {
  Ref module = Ref::steal(PyImport_ImportModule("json"));
  if (!module) return nullptr;
  Ref text = Ref::steal(from_string(json_text));
  if (!text) return nullptr;
  // Text that is not valid JSON raises the json module's own error, which is passed on as it is.
  Ref value = Ref::steal(PyObject_CallMethod(module.get(), "loads", "O", text.get()));
  if (!value) return nullptr;
  if (!is_kind(value.get())) {
    Ref shown = Ref::steal(PyObject_Repr(value.get()));
    const char* repr = shown ? PyUnicode_AsUTF8AndSize(shown.get(), nullptr) : nullptr;
    // Taking the repr may itself fail. That error is dropped, and the message shows "?" so that
    // the wrong kind is still what gets reported.
    if (repr == nullptr) PyErr_Clear();
    const std::string message =
        "outcome is not " + std::string(kind) + ": " + (repr != nullptr ? repr : "?");
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return nullptr;
  }
  // Hands the reference over to the caller; without the release, Ref would drop it on return.
  return value.release();
}

// Functions rather than the bare checks, because PyDict_Check and PyList_Check are macros or
// inline and the shared helper needs a function pointer returning int.
int is_dict(PyObject* value) { return PyDict_Check(value); }
int is_list(PyObject* value) { return PyList_Check(value); }

}  // namespace

PyObject* from_json_object(std::string_view json_text) {
  return from_json_of_kind(json_text, is_dict, "an object");
}

PyObject* from_json_array(std::string_view json_text) {
  return from_json_of_kind(json_text, is_list, "an array");
}

PyObject* from_string(std::string_view text) {
  // Bytes that are not valid UTF-8 become U+FFFD instead of raising, so odd text from the engine
  // still reaches Python.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* from_optional_string(const std::optional<std::string>& text) {
  return text ? from_string(*text) : none();
}

PyObject* from_string_list(const std::vector<std::string>& texts) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* item = from_string(texts[i]);
    // The remaining slots are still null at this point, which a list allows when it is destroyed,
    // so Ref can release it half filled.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

PyObject* from_pinned_manifest(const PinnedManifestText& manifest) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  const std::pair<const char*, const std::string*> members[] = {
      {"manifest_json", &manifest.manifest_json}, {"sha256", &manifest.sha256}};
  for (const auto& [key, text] : members) {
    Ref value = Ref::steal(from_string(*text));
    // Unlike PyList_SetItem, this call takes a reference of its own, so `value` must still release
    // the one it holds. That is why the item sits in a Ref here and not in the list loop above.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) != 0) return nullptr;
  }
  return dict.release();
}

// The count is raised because callers give the result away as an owned reference, like that of
// every other from_ function.
PyObject* none() {
  Py_INCREF(Py_None);
  return Py_None;
}

bool to_string_list(std::string_view fn, std::string_view param, PyObject* value,
                    std::vector<std::string>& out) {
  // Checked ahead of the shared conversion only to give a str its own message; other wrong types
  // get the usual argument text. Null passes through and is accepted there as omitted.
  if (value != nullptr && PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  return to_string_sequence(fn, param, value, out);
}

bool to_optional_string_list(std::string_view fn, std::string_view param, PyObject* value,
                             std::vector<std::string>& out) {
  // None leaves `out` as it stands, so it means an empty list only if the caller started with one.
  if (value == nullptr || value == Py_None) return true;
  return to_string_list(fn, param, value, out);
}

}  // namespace fenra::py
