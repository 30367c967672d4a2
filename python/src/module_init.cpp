// The module initializers of the one extension file. fenra_persist.abi3.so is a symlink to
// fenra_server/_native.abi3.so, so both modules share this object's classes and engine slot.

#include <Python.h>

#include "edge/edge_surface.hpp"
#include "lens/lens_py.hpp"
#include "persist/engine_surface.hpp"
#include "server/server_methods.hpp"

namespace {

int exec_fenra_persist(PyObject* module) { return fenra::py::register_engine_surface(module); }

PyModuleDef_Slot kPersistSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_fenra_persist)},
    {0, nullptr},
};

PyModuleDef kPersistModule = {
    PyModuleDef_HEAD_INIT, "fenra_persist", nullptr, 0,       nullptr,
    kPersistSlots,         nullptr,         nullptr, nullptr,
};

int exec_fenra_edge(PyObject* module) {
  return fenra::py::edge_module::register_edge_surface(module);
}

PyModuleDef_Slot kEdgeSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_fenra_edge)},
    {0, nullptr},
};

PyModuleDef kEdgeModule = {
    PyModuleDef_HEAD_INIT, "fenra_edge", nullptr, 0, nullptr, kEdgeSlots, nullptr, nullptr, nullptr,
};

// A submodule of fenra_server carrying a surface, entered into sys.modules under its dotted name.
int add_submodule(PyObject* module, const char* attr, const char* dotted,
                  int (*register_surface)(PyObject*)) {
  PyObject* sub = PyModule_New(dotted);
  if (sub == nullptr) return -1;
  if (register_surface(sub) < 0 ||
      PyDict_SetItemString(PyImport_GetModuleDict(), dotted, sub) < 0 ||
      PyModule_AddObjectRef(module, attr, sub) < 0) {
    Py_DECREF(sub);
    return -1;
  }
  Py_DECREF(sub);
  return 0;
}

// fenra_server._native: the engine's surface in the module itself and in its submodule
// persist, entered into sys.modules as fenra_server.persist.
int exec_native(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'module' object expected");
    return -1;
  }
  PyObject* persist = PyModule_New("fenra_server.persist");
  if (persist == nullptr) return -1;
  if (fenra::py::register_engine_surface(persist) < 0 ||
      PyDict_SetItemString(PyImport_GetModuleDict(), "fenra_server.persist", persist) < 0 ||
      PyModule_AddObjectRef(module, "persist", persist) < 0) {
    Py_DECREF(persist);
    return -1;
  }
  Py_DECREF(persist);
  // The edge's surface in its submodule edge (fenra_server.edge); the top level keeps the
  // engine's __version__ and schema list.
  if (add_submodule(module, "edge", "fenra_server.edge",
                    &fenra::py::edge_module::register_edge_surface) < 0) {
    return -1;
  }
  if (fenra::py::server_module::register_server_functions(module) < 0) return -1;
  if (fenra::py::register_lens_core(module) < 0) return -1;
  return fenra::py::register_engine_surface(module);
}

PyModuleDef_Slot kNativeSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_native)},
    {0, nullptr},
};

PyModuleDef kNativeModule = {
    PyModuleDef_HEAD_INIT,
    "fenra_server._native",
    nullptr,
    0,
    nullptr,
    kNativeSlots,
    nullptr,
    nullptr,
    nullptr,
};

// fenra_lens_core: no state, no method table; its one execution step adds the lens surface.
int exec_fenra_lens_core(PyObject* module) { return fenra::py::register_lens_core(module); }

PyModuleDef_Slot kLensSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_fenra_lens_core)},
    {0, nullptr},
};

PyModuleDef kLensModule = {
    PyModuleDef_HEAD_INIT, "fenra_lens_core", "", 0, nullptr, kLensSlots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_fenra_persist() {
  return PyModuleDef_Init(&kPersistModule);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__native() {
  return PyModuleDef_Init(&kNativeModule);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_fenra_lens_core() {
  return PyModuleDef_Init(&kLensModule);
}

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_fenra_edge() {
  return PyModuleDef_Init(&kEdgeModule);
}
