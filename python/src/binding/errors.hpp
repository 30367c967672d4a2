#pragma once

// The one point where C++ failures become Python exceptions: a PendingError (pending_error.hpp)
// is raised here, with the interpreter lock held. The module's exception classes are created
// once per process and shared by every module that registers them.

#include <Python.h>

#include "binding/pending_error.hpp"

namespace fenra::py {

// The exception classes of the module, in registration order, with their short names.
struct ExceptionClass {
  const char* name;
  ExcClass cls;
};
inline constexpr ExceptionClass kModuleExceptions[] = {
    {"LensQueryError", ExcClass::kLensQueryError},
    {"PersistError", ExcClass::kPersistError},
    {"NotFound", ExcClass::kNotFound},
    {"Conflict", ExcClass::kConflict},
    {"Transient", ExcClass::kTransient},
    {"Permanent", ExcClass::kPermanent},
    {"EngineConfigMismatch", ExcClass::kEngineConfigMismatch},
    {"EngineClosed", ExcClass::kEngineClosed},
    {"EngineUsedAcrossFork", ExcClass::kEngineUsedAcrossFork},
};
// A borrowed reference to the class object, created on first use; null (with an exception set)
// if the interpreter refuses.
PyObject* exception_class(ExcClass cls);

// Sets the Python error; returns null for `return raise(...)`. A kKeyboardInterrupt keeps the
// exception a signal handler left pending (check_interrupts), whatever its class; only without
// one is KeyboardInterrupt raised with the text.
PyObject* raise(const PendingError& error);

// For a body running with the interpreter lock released on a thread that holds a thread state:
// takes the lock for a moment and runs the pending signal handlers (Ctrl-C's among them). When
// one raised, its exception stays pending on this thread and EngineError::interrupted() is
// thrown, so that the wait ends and the frame raises that exception. Takes no other lock.
void check_interrupts();

}  // namespace fenra::py
