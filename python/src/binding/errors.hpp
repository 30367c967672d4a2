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

// Sets the Python error; returns null for `return raise(...)`.
PyObject* raise(const PendingError& error);

}  // namespace fenra::py
