#pragma once

// The surface of the fenra_edge module: its classes, attributes and functions, added to any
// module object by one registration. Each class is created once per process, so every module
// that carries the surface (fenra_edge, fenra_server.edge) holds the same class objects.

#include <Python.h>

namespace fenra::py::edge_module {

// Adds the surface to `module`; -1 with a Python error set on failure. Called with the lock.
int register_edge_surface(PyObject* module);

}  // namespace fenra::py::edge_module
