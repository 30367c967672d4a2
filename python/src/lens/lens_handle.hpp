#pragma once

// The running-part handles of the lens surface (LensNode, RetRelay): an instance holds a heap
// std::shared_ptr to what its module function started and comes only from that function
// (calling the class is a TypeError). The last reference going releases the part with the
// interpreter lock released: a running part signals its threads and waits for them, and they may
// need the lock on another thread.

#include <Python.h>

#include <memory>
#include <utility>

#include "binding/ref.hpp"

namespace fenra::py::lens {

template <class T>
struct HandleObject {
  PyObject ob_base;
  std::shared_ptr<T>* held;  // null only while the object is being built
};

// What `self` (an instance of a handle class over T) holds; never null once built.
template <class T>
std::shared_ptr<T>& held_by(PyObject* self) {
  return *reinterpret_cast<HandleObject<T>*>(self)->held;
}

template <class T>
void handle_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<HandleObject<T>*>(self);
  std::shared_ptr<T>* held = std::exchange(object->held, nullptr);
  if (held != nullptr) {
    GilRelease unlocked;
    delete held;
  }
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The handle class `name` over T, created on the first call and kept in `cache` (borrowed; null
// with an exception set when creation failed). The interpreter lock is held.
template <class T>
PyObject* handle_type(PyObject*& cache, const char* name, reprfunc repr, PyMethodDef* methods,
                      const char* doc) {
  if (cache != nullptr) return cache;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&handle_dealloc<T>)},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec type_spec = {name, static_cast<int>(sizeof(HandleObject<T>)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  cache = PyType_FromSpec(&type_spec);
  return cache;
}

// A new instance of the handle class `type` (null when its creation failed) holding `held`. When
// no instance can be made, `held` is released without the lock (a part nobody holds is stopped,
// not left running) and null is answered with the exception set.
template <class T>
PyObject* new_handle(PyObject* type, std::shared_ptr<T> held) {
  PyObject* self = nullptr;
  if (type != nullptr) {
    auto alloc = reinterpret_cast<allocfunc>(
        PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
    self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  }
  if (self == nullptr) {
    GilRelease unlocked;
    held.reset();
    return nullptr;
  }
  reinterpret_cast<HandleObject<T>*>(self)->held = new std::shared_ptr<T>(std::move(held));
  return self;
}

}  // namespace fenra::py::lens
