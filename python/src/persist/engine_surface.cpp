// fenra_persist.Engine: the constructor, the instance's life, and the registration of the
// engine's surface into a module.

#include "persist/engine_surface.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/frame.hpp"
#include "binding/ref.hpp"
#include "fenra/engine/byte_size.hpp"
#include "persist/engine_methods.hpp"
#include "persist/feed_methods.hpp"
#include "persist/python_scrubber.hpp"
#include "persist/reconsider_guard.hpp"
#include "persist/scoring_stream.hpp"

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

// The disk-pressure argument's threshold keys, each an int or a byte-size text.
constexpr const char* kDiskPressureSizes[] = {"warn_free_bytes", "crit_free_bytes",
                                              "stop_free_bytes", "host_at_risk_bytes"};

// Reads the disk-pressure argument (the lock held): a fault in it becomes `refusal`, raised by
// the engine only when it builds a new one. False with a Python error set when the lookup or a
// text conversion itself failed.
// The disk_pressure dict: its overrides, or the refusal of its first bad threshold (raised when
// a new engine is built). Given at all, even empty, it installs the monitor.
bool read_disk_pressure(PyObject* value, std::optional<engine::DiskPressureOverrides>& overrides,
                        std::optional<std::string>& refusal) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyDict_Check(value)) {
    refusal = "disk_pressure must be a dict of overrides";
    return true;
  }
  engine::DiskPressureOverrides read;
  std::optional<std::uint64_t>* const thresholds[] = {&read.warn_free_bytes, &read.crit_free_bytes,
                                                      &read.stop_free_bytes,
                                                      &read.host_at_risk_bytes};
  const auto item_of = [value](const char* key, PyObject*& item) {
    Ref name = Ref::steal(PyUnicode_FromString(key));
    if (!name) return false;
    item = PyDict_GetItemWithError(value, name.get());  // borrowed
    return item != nullptr || !PyErr_Occurred();
  };
  for (std::size_t i = 0; i < std::size(kDiskPressureSizes); ++i) {
    const char* key = kDiskPressureSizes[i];
    PyObject* item = nullptr;
    if (!item_of(key, item)) return false;
    if (item == nullptr) continue;
    if (PyUnicode_Check(item)) {
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(item, &size);
      if (data == nullptr) return false;
      try {
        *thresholds[i] =
            engine::parse_byte_size(std::string_view(data, static_cast<std::size_t>(size)));
      } catch (const engine::EngineError& e) {
        refusal = std::string("disk_pressure.") + key + ": " + e.what();
        return true;
      }
      continue;
    }
    Ref index = Ref::steal(PyNumber_Index(item));
    const unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
    if (!index || PyErr_Occurred()) {
      PyErr_Clear();
      refusal = std::string("disk_pressure.") + key + " must be a byte string or int";
      return true;
    }
    *thresholds[i] = n;
  }
  // The poll interval and the watched path: a value of another kind is ignored, unremarked.
  PyObject* item = nullptr;
  if (!item_of("poll_interval", item)) return false;
  if (item != nullptr) {
    Ref index = Ref::steal(PyNumber_Index(item));
    const unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
    if (!index || PyErr_Occurred()) {
      PyErr_Clear();
    } else if (n <= static_cast<unsigned long long>(std::chrono::seconds::max().count())) {
      read.poll_interval = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
    }
  }
  if (!item_of("monitor_path", item)) return false;
  if (item != nullptr && PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(item, &size);
    if (data == nullptr) return false;
    read.monitor_path = std::string(data, static_cast<std::size_t>(size));
  }
  overrides = std::move(read);
  return true;
}

// Builds a new engine on a thread of its own while this one, the interpreter's, waits in short
// slices with the lock released and runs the signal handlers between them: Ctrl-C asks the
// construction to stop (its waits end at once) and, once it has ended, the handler's exception
// is raised. False with that exception set; otherwise `handle` or `failure` holds the outcome.
bool build_interruptibly(engine::EngineConfig& config, std::optional<engine::EngineHandle>& handle,
                         std::optional<PendingError>& failure) {
  std::stop_source stop;
  config.stop = stop.get_token();
  std::mutex mutex;  // guards done
  std::condition_variable done_cv;
  bool done = false;
  const auto construct = [&] {
    std::optional<engine::EngineHandle> built;
    std::optional<PendingError> error;
    try {
      built.emplace(engine::EngineHandle::open(config));
    } catch (...) {
      error = capture_current_exception();
    }
    std::lock_guard lock(mutex);
    handle = std::move(built);
    failure = std::move(error);
    done = true;
    done_cv.notify_all();
  };
  std::thread worker;
  try {
    worker = std::thread(construct);
  } catch (const std::system_error&) {
    // No thread to spare: construct here, uninterruptibly, as a host without signals would.
    GilRelease unlocked;
    construct();
    return true;
  }
  bool interrupted = false;
  for (;;) {
    bool finished;
    {
      GilRelease unlocked;
      std::unique_lock lock(mutex);
      finished = done_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return done; });
    }
    if (finished) break;
    if (!interrupted && PyErr_CheckSignals() < 0) {
      interrupted = true;
      stop.request_stop();
    }
  }
  {
    GilRelease unlocked;
    worker.join();
    // Interrupted after all: an engine finished meanwhile stays in its slot (the next equal
    // construction attaches to it); this handle on it goes.
    if (interrupted) handle.reset();
  }
  return !interrupted;
}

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
      // bound[2], the scrubber: any object is accepted as it is (it is called at ingest).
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
      !to_optional_u32(fn, "cache_ttl_seconds", bound[14], config.cache_ttl_seconds) ||
      !read_disk_pressure(bound[15], config.disk_pressure, config.disk_pressure_refusal)) {
    return nullptr;
  }
  std::optional<engine::EngineHandle> handle;
  std::optional<PendingError> failure;
  // The live engine, when there is one, without a thread or a wait.
  try {
    handle = engine::EngineHandle::try_attach(config);
  } catch (...) {
    failure = capture_current_exception();
  }
  const bool attached = handle.has_value();
  if (!handle && !failure && !build_interruptibly(config, handle, failure)) return nullptr;
  if (failure) return raise(*failure);
  // The scrubber is the building construction's: one attaching to a live engine keeps its own.
  if (!attached) persist_engine::choose_scrubber(handle->parts(), bound[2]);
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
  persist_engine::release_capsule_cache(object->handle);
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
      {Py_tp_getset, kEngineMethodsProperties},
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
  PyObject* guard_type = reconsider_dos_guard_type();
  if (guard_type == nullptr || PyModule_AddObjectRef(module, "ReconsiderDosGuard", guard_type) < 0)
    return -1;
  PyObject* stream_type = scoring_factor_stream_type();
  if (stream_type == nullptr ||
      PyModule_AddObjectRef(module, "ScoringFactorStream", stream_type) < 0)
    return -1;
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
