// The content multiplicity of an aggregation's member payloads, measured by the edge and handed
// to the host as a dict; the measurement's input refusals become ValueError with the function's
// name before their text.

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/convert.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "fenra/edge/holonomic/multiplicity.hpp"

namespace fenra::py {

bool to_bytes_sequence(std::string_view fn, std::string_view param, PyObject* value,
                       std::vector<std::vector<std::uint8_t>>& out) {
  if (value == nullptr) return true;
  constexpr std::string_view kExpected = "a sequence of bytes";
  // A bytes object is a sequence of ints, never a list of payloads.
  if (PyBytes_Check(value) || PyUnicode_Check(value) || !PySequence_Check(value)) {
    argument_type_error(fn, param, kExpected, value);
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  std::vector<std::vector<std::uint8_t>> payloads;
  payloads.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(value, i));
    if (!item) return false;
    std::vector<std::uint8_t> payload;
    if (!to_bytes(fn, param, item.get(), payload)) return false;
    payloads.push_back(std::move(payload));
  }
  out = std::move(payloads);
  return true;
}

namespace edge_module {

PyObject* content_multiplicity(std::vector<std::vector<std::uint8_t>> members,
                               std::string corpus_kind) {
  // The measurement reads the payloads alone; the corpus kind only had to be a text.
  (void)corpus_kind;
  fenra::edge::holonomic::MultiplicityResult measured;
  try {
    measured = fenra::edge::holonomic::content_multiplicity(members);
  } catch (const fenra::edge::holonomic::MultiplicityError& e) {
    throw PendingError{ExcClass::kValueError, std::string("content_multiplicity: ") + e.what()};
  }
  Ref masses = Ref::steal(PyList_New(static_cast<Py_ssize_t>(measured.member_masses.size())));
  if (!masses) return nullptr;
  for (std::size_t i = 0; i < measured.member_masses.size(); ++i) {
    PyObject* mass = PyFloat_FromDouble(measured.member_masses[i]);
    if (mass == nullptr) return nullptr;
    PyList_SetItem(masses.get(), static_cast<Py_ssize_t>(i), mass);  // steals `mass`
  }
  Ref multiplicity = Ref::steal(PyLong_FromUnsignedLong(measured.max_source_multiplicity));
  if (!multiplicity) return nullptr;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict || PyDict_SetItemString(dict.get(), "member_masses", masses.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "max_source_multiplicity", multiplicity.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

}  // namespace edge_module
}  // namespace fenra::py
