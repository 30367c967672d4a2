// The fenra_edge surface: the Edge class (created once per process), the module's attributes
// and its functions, registered into whichever module object asks.

#include "edge/edge_surface.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/edge/field_conformance.hpp"
#include "fenra/edge/sends.hpp"  // the answer type the generated send row returns

namespace fenra::py::edge_module {

namespace {

#include "edge_edge_methods.inc"
#include "edge_module_functions.inc"

constexpr const char* kModuleDoc =
    "The edge node of the fenra system: init_edge_runtime builds an Edge over a persistence "
    "Engine.";

constexpr const char* kEdgeDoc =
    "The node handle over one edge runtime; obtained from init_edge_runtime(...), never "
    "constructed directly. A context manager whose exit closes it.";

// The native state of an Edge object; released with the object. `state` is null once closed.
struct EdgeObject {
  PyObject_HEAD
  std::shared_ptr<EdgeState>* state;  // guarded by g_states
};

std::mutex g_states;  // guards every EdgeObject's `state` pointer

// Takes the object's state out, stops it with the interpreter lock released (the joins may
// wait on threads that take the lock) and lets it go with the lock held: what it holds of the
// engine are Python objects.
void drop_state(PyObject* self) {
  auto* object = reinterpret_cast<EdgeObject*>(self);
  std::shared_ptr<EdgeState>* held = nullptr;
  {
    std::lock_guard lock(g_states);
    held = std::exchange(object->state, nullptr);
  }
  if (held == nullptr) return;
  {
    GilRelease unlocked;
    (*held)->stop();
  }
  delete held;
}

void edge_dealloc(PyObject* self) {
  drop_state(self);
  PyTypeObject* type = Py_TYPE(self);
  auto* free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// close(): stops the transports and drops the edge's parts; a second close does nothing.
PyObject* edge_close(PyObject* self, PyObject*) {
  drop_state(self);
  Py_RETURN_NONE;
}

PyObject* edge_enter(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyObject* edge_exit(PyObject* self, PyObject*) {
  PyObject* done = edge_close(self, nullptr);
  if (done == nullptr) return nullptr;
  Py_DECREF(done);
  Py_RETURN_FALSE;
}

// The lifetime methods sit beside the generated rows: they act on the object itself, which no
// row frame hands its call.
PyMethodDef kEdgeLifetimeMethods[] = {
    {"close", edge_close, METH_NOARGS,
     "close()\n--\n\nStop the edge's transports and release its parts; idempotent."},
    {"__enter__", edge_enter, METH_NOARGS, nullptr},
    {"__exit__", edge_exit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The generated rows followed by the lifetime methods, built once.
PyMethodDef* edge_methods() {
  static std::vector<PyMethodDef> all = [] {
    std::vector<PyMethodDef> out;
    for (PyMethodDef* def = kEdgeMethods; def->ml_name != nullptr; ++def) out.push_back(*def);
    for (PyMethodDef* def = kEdgeLifetimeMethods; def->ml_name != nullptr; ++def) {
      out.push_back(*def);
    }
    out.push_back({nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return all.data();
}

PyObject* g_edge_type = nullptr;  // created once per process, never freed

PyObject* edge_type() {
  if (g_edge_type != nullptr) return g_edge_type;
  static PyType_Slot slots[] = {
      {Py_tp_methods, nullptr},
      {Py_tp_dealloc, reinterpret_cast<void*>(edge_dealloc)},
      {Py_tp_doc, const_cast<char*>(kEdgeDoc)},
      {0, nullptr},
  };
  slots[0].pfunc = edge_methods();
  // Edge objects come only from init_edge_runtime: calling the class is a TypeError.
  static PyType_Spec type_slots = {
      "fenra_edge.Edge",
      static_cast<int>(sizeof(EdgeObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
      slots,
  };
  g_edge_type = PyType_FromSpec(&type_slots);
  return g_edge_type;
}

}  // namespace

PyObject* wrap_edge(std::shared_ptr<EdgeState> state) {
  PyObject* type = edge_type();
  if (type == nullptr) return nullptr;
  auto* alloc = reinterpret_cast<allocfunc>(
      PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type), Py_tp_alloc));
  PyObject* self = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
  if (self == nullptr) return nullptr;
  reinterpret_cast<EdgeObject*>(self)->state = new std::shared_ptr<EdgeState>(std::move(state));
  return self;
}

PyObject* edge_class() { return edge_type(); }

std::shared_ptr<EdgeState> state_of(PyObject* self) {
  std::lock_guard lock(g_states);
  auto* held = reinterpret_cast<EdgeObject*>(self)->state;
  if (held == nullptr) throw PendingError{ExcClass::kRuntimeError, "Edge is closed"};
  return *held;
}

namespace {

int add_int(PyObject* module, const char* name, long value) {
  return PyModule_AddIntConstant(module, name, value);
}

PyObject* g_internal_failure = nullptr;  // created once per process, never freed

}  // namespace

PyObject* raise_internal_failure(const std::string& text) {
  if (g_internal_failure == nullptr) {
    g_internal_failure =
        PyErr_NewExceptionWithDoc("fenra_edge.InternalFailure",
                                  "A failure inside the edge's native code, not of the call's "
                                  "arguments or of the operation itself.",
                                  PyExc_BaseException, nullptr);
    if (g_internal_failure == nullptr) return nullptr;
  }
  PyErr_SetString(g_internal_failure, text.c_str());
  return nullptr;
}

std::string crate_version() { return kCrateVersion; }

std::vector<std::string> edge_field_conformance() { return fenra::edge::edge_field_conformance(); }

std::vector<std::string> edge_evidence_rows() { return fenra::edge::edge_evidence_rows(); }

std::string derive_ml_dsa_65_pubkey_base64(const std::vector<std::uint8_t>& seed) {
  if (seed.size() != crypto::kMlDsa65SeedBytes) {
    throw engine::EngineError(
        engine::EngineError::Kind::kInvalidArgument,
        "pqc_seed_bytes must be 32 bytes, got " + std::to_string(seed.size()));
  }
  const crypto::MlDsa65KeyPair pair = crypto::mldsa65_keypair_from_seed(seed);
  return base::base64_encode(pair.verifying_key());
}

int register_edge_surface(PyObject* module) {
  PyObject* type = edge_type();
  if (type == nullptr || PyModule_AddObjectRef(module, "Edge", type) < 0) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kCrateVersion) < 0) return -1;
  Ref doc = Ref::steal(PyUnicode_FromString(kModuleDoc));
  if (!doc || PyObject_SetAttrString(module, "__doc__", doc.get()) < 0) return -1;
  Ref versions = Ref::steal(PyList_New(0));
  if (!versions) return -1;
  Ref version = Ref::steal(PyUnicode_FromString("1.0.0"));
  if (!version || PyList_Append(versions.get(), version.get()) < 0) return -1;
  if (PyModule_AddObjectRef(module, "SUPPORTED_SCHEMA_VERSIONS", versions.get()) < 0) return -1;
  if (add_int(module, "CODEC_AV1_SVC", 1) < 0 || add_int(module, "CODEC_JPEG_XS", 2) < 0 ||
      add_int(module, "CODEC_MDC", 3) < 0 || add_int(module, "CODEC_OPAQUE", 255) < 0 ||
      add_int(module, "MLS_CIPHERSUITE_XWING_ID", 0x004D) < 0) {
    return -1;
  }
  if (register_opaque_handles(module) < 0 || register_replication_handle(module) < 0 ||
      register_event_subscriptions(module) < 0) {
    return -1;
  }
  for (PyMethodDef* def = kEdgeModuleFunctions; def->ml_name != nullptr; ++def) {
    PyObject* fn = PyCFunction_NewEx(def, module, nullptr);
    if (fn == nullptr) return -1;
    const int rc = PyModule_AddObjectRef(module, def->ml_name, fn);
    Py_DECREF(fn);
    if (rc < 0) return -1;
  }
  return 0;
}

}  // namespace fenra::py::edge_module
