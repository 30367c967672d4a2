#pragma once

// The argument converter of the storage budget door: an int whose magnitude no unsigned 64-bit
// word holds counts as the largest one, the budget that turns the sweeper off.

#include <Python.h>

#include <cstdint>
#include <limits>
#include <string_view>

#include "binding/convert.hpp"
#include "binding/ref.hpp"

namespace fenra::py {

// An int (not a bool) read as an unsigned 64-bit value, saturating above 2**64 - 1; a negative
// int keeps the interpreter's own OverflowError, anything else is the worded TypeError.
inline bool to_saturating_u64(std::string_view fn, std::string_view param, PyObject* value,
                              std::uint64_t& out) {
  if (to_u64(fn, param, value, out)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  PyErr_Clear();
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return false;
  const int negative = PyObject_RichCompareBool(value, zero.get(), Py_LT);
  if (negative < 0) return false;
  if (negative == 1) {
    // Converted once more for the interpreter's own OverflowError text.
    (void)to_u64(fn, param, value, out);
    return false;
  }
  out = std::numeric_limits<std::uint64_t>::max();
  return true;
}

}  // namespace fenra::py
