#pragma once

// fenra_persist.ReconsiderDosGuard: the reconsideration filing guard behind a mutex, so that
// several Python threads may share one instance, answering each admission as JSON text.

#include <Python.h>

namespace fenra::py {

// The class object, created once per process on first use (lock held); null with the error set
// when it cannot be made.
PyObject* reconsider_dos_guard_type();

}  // namespace fenra::py
