#pragma once

// Asking the interpreter for a new exception class, the one step of the module's exception
// types that can fail. Call with the interpreter lock held.

#include <Python.h>

namespace fenra::py {

// A new reference to a class named `qualified` ("module.Name") deriving from `base`, with no
// docstring and no class dictionary. When the interpreter refuses, null with RuntimeError
// "Failed to initialize new exception type." set, its __cause__ the interpreter's own error.
PyObject* new_exception_type(const char* qualified, PyObject* base);

}  // namespace fenra::py
