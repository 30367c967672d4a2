#pragma once

// The result converter of the capsule getters: the body hands over a new reference to the
// capsule object it made, or null with the Python error already set (the getters run with the
// interpreter lock held).

#include <Python.h>

namespace fenra::py {

struct CapsuleObject {
  PyObject* object = nullptr;
};

namespace result {
inline PyObject* capsule(CapsuleObject made) { return made.object; }
}  // namespace result

}  // namespace fenra::py
