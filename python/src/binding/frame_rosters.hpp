#pragma once

// The argument converter the roster methods add to frame.hpp's "qualified" ones: an unsigned
// 32-bit version number taken through the interpreter's index protocol.

#include <Python.h>

#include <climits>
#include <cstdint>
#include <string_view>

#include "binding/frame.hpp"

namespace fenra::py::qualified {

// An int (or an object with __index__) in 0..4294967295. A refusal keeps the interpreter's own
// TypeError or OverflowError (beyond the signed 64-bit range), else OverflowError "out of range
// integral type conversion attempted", and gets the note naming the parameter.
inline bool to_u32(std::string_view, std::string_view param, PyObject* value,
                   std::uint32_t& out) {
  if (value == nullptr) return true;
  long long n = 0;
  if (!convert_detail::index_in_range(value, 0, UINT32_MAX, n)) {
    detail::note_parameter(param);
    return false;
  }
  out = static_cast<std::uint32_t>(n);
  return true;
}

}  // namespace fenra::py::qualified
