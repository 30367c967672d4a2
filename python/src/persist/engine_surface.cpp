// fenra_persist.Engine: the constructor, the instance's life, and the registration of the
// engine's surface into a module.

#include "persist/engine_surface.hpp"

#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/frame.hpp"
#include "binding/ref.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py {

namespace {

#include "persist_engine_methods.inc"
#include "persist_module_functions.inc"

constexpr const char* kVersion = "53.0.1";
constexpr const char* kSupportedSchemaVersions[] = {"2.7.0", "2.7.9", "2.7.legacy", "3.0.0"};

constexpr const char* kEngineSignature =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, identity_dir=None, keystore_alias=None, "
    "create_identity_if_missing=False, pqc_sweep_on_init=True, replication_sweeper_enabled=True, "
    "cache_mode=None, max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)";

constexpr const char* kEngineDoc =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, identity_dir=None, keystore_alias=None, "
    "create_identity_if_missing=False, pqc_sweep_on_init=True, replication_sweeper_enabled=True, "
    "cache_mode=None, max_cache_bytes=None, cache_ttl_seconds=None, disk_pressure=None)\n--\n\n"
    "The process-singleton handle to the persistence pipeline. The runtime and backend pool are "
    "built exactly once per process; constructing Engine(...) again with the same config "
    "returns a cheap handle to the existing engine; a different config raises "
    "EngineConfigMismatch; close() tears down deterministically; a closed engine raises "
    "EngineClosed; use across fork() raises EngineUsedAcrossFork.";

PyObject* g_engine_type = nullptr;  // created once per process, never freed

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature kSig(kEngineSignature);
  BoundArgs bound;
  if (!bind(kSig, args, kwargs, bound)) return nullptr;
  const std::string& fn = kSig.name();
  engine::EngineConfig config;
  // Converted in signature order; the first failure names its parameter.
  const auto opt_bool = [&](int i, const char* name, bool& out) {
    return bound[i] == Py_None || to_bool(fn, name, bound[i], out);
  };
  if (!to_string(fn, "dsn", bound[0], config.dsn) ||
      !to_string(fn, "signing_key_id", bound[1], config.signing_key_id) ||
      // bound[2], the scrubber: any object is accepted as it is.
      !to_optional_string(fn, "local_key_id", bound[3], config.local_key_id) ||
      !to_optional_string(fn, "local_key_path", bound[4], config.local_key_path) ||
      !to_optional_string(fn, "local_pqc_key_id", bound[5], config.local_pqc_key_id) ||
      !to_optional_string(fn, "local_pqc_key_path", bound[6], config.local_pqc_key_path) ||
      !to_optional_string(fn, "identity_dir", bound[7], config.identity_dir) ||
      !to_optional_string(fn, "keystore_alias", bound[8], config.keystore_alias) ||
      !opt_bool(9, "create_identity_if_missing", config.create_identity_if_missing) ||
      !opt_bool(10, "pqc_sweep_on_init", config.pqc_sweep_on_init) ||
      !opt_bool(11, "replication_sweeper_enabled", config.replication_sweeper_enabled) ||
      !to_optional_string(fn, "cache_mode", bound[12], config.cache_mode) ||
      !to_optional_string(fn, "max_cache_bytes", bound[13], config.max_cache_bytes) ||
      !to_optional_u32(fn, "cache_ttl_seconds", bound[14], config.cache_ttl_seconds)) {
    return nullptr;
  }
  std::optional<engine::EngineHandle> handle;
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      handle.emplace(engine::EngineHandle::open(config));
    } catch (...) {
      failure = capture_current_exception();
    }
  }
  if (failure) return raise(*failure);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<EngineObject*>(self);
  object->handle = new engine::EngineHandle(std::move(*handle));
  object->borrows = 0;
  return self;
}

void engine_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<EngineObject*>(self);
  // Releasing the handle's runtime share never waits: a last share goes to a teardown thread.
  delete std::exchange(object->handle, nullptr);
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* engine_type() {
  if (g_engine_type != nullptr) return g_engine_type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(engine_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
      {Py_tp_methods, kEngineMethods},
      {Py_tp_doc, const_cast<char*>(kEngineDoc)},
      {0, nullptr},
  };
  static PyType_Spec type_spec = {
      "fenra_persist.Engine", static_cast<int>(sizeof(EngineObject)), 0, Py_TPFLAGS_DEFAULT, slots,
  };
  g_engine_type = PyType_FromSpec(&type_spec);
  return g_engine_type;
}

int add_new(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  const int rc = PyModule_AddObjectRef(module, name, value);
  Py_DECREF(value);
  return rc;
}

}  // namespace

PyObject* wrap_engine_handle(engine::EngineHandle handle) {
  PyObject* type = engine_type();
  if (type == nullptr) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<EngineObject*>(self);
  object->handle = new engine::EngineHandle(std::move(handle));
  object->borrows = 0;
  return self;
}

int register_engine_surface(PyObject* module) {
  PyObject* type = engine_type();
  if (type == nullptr || PyModule_AddObjectRef(module, "Engine", type) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) return -1;
  Ref versions = Ref::steal(PyList_New(0));
  if (!versions) return -1;
  for (const char* v : kSupportedSchemaVersions) {
    Ref item = Ref::steal(PyUnicode_FromString(v));
    if (!item || PyList_Append(versions.get(), item.get()) < 0) return -1;
  }
  if (PyModule_AddObjectRef(module, "SUPPORTED_SCHEMA_VERSIONS", versions.get()) < 0) return -1;
  for (const auto& e : kModuleExceptions) {
    PyObject* cls = exception_class(e.cls);
    if (cls == nullptr || PyModule_AddObjectRef(module, e.name, cls) < 0) return -1;
  }
  for (PyMethodDef* def = kModuleFunctions; def->ml_name != nullptr; ++def) {
    if (add_new(module, def->ml_name, PyCFunction_NewEx(def, module, nullptr)) < 0) return -1;
  }
  return 0;
}

}  // namespace fenra::py
