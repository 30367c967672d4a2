#pragma once

// The persistence engine's Python surface, registered into any module that hosts it
// (fenra_persist itself, and fenra_server._native with its submodule persist).

#include <Python.h>

namespace fenra::py {

// Adds the Engine class, __version__, SUPPORTED_SCHEMA_VERSIONS, the exception classes and the
// module functions, in that order. Returns 0, or -1 with the first failure set.
int register_engine_surface(PyObject* module);

}  // namespace fenra::py
