#pragma once

// The result of a module function whose body built its own Python object: handed on as it is
// (a new reference).

#include <Python.h>

namespace fenra::py::result {

inline PyObject* py_object(PyObject* owned) { return owned; }

}  // namespace fenra::py::result
