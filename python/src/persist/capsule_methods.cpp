// The capsule getters. A raw capsule's pointer addresses a heap cell holding its payload (shared
// references), released by the capsule kind's own destructor. An ABI-stable capsule's pointer
// addresses a 24-byte record whose first word is the engine's handle (data and static table);
// its destructor calls the table's drop. The getters never release the interpreter lock, so the
// cache cells (one per ABI-stable kind and Engine object) are read and set under it.

#include "persist/capsule_methods.hpp"

#include <Python.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "binding/errors.hpp"
#include "binding/pending_error.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/signer_handle.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace tags = federation::capsule;

// ---- raw capsules ----------------------------------------------------------------------------

// Fetched under the name the capsule carries now, which a consumer may have changed, so the
// fetch cannot fail on a name and the reference is always given back.
template <typename Payload>
void destroy_raw(PyObject* capsule) {
  delete static_cast<Payload*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

// The binding layer's text of the error in flight (cleared), for the getters' own message.
std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  std::string text = "capsule could not be created";
  if (value != nullptr) {
    if (PyObject* shown = PyObject_Str(value)) {
      if (const char* utf8 = PyUnicode_AsUTF8AndSize(shown, nullptr)) text = utf8;
      Py_DECREF(shown);
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

CapsuleObject lens_query_error(std::string_view method) {
  raise(PendingError{ExcClass::kLensQueryError, std::string(method) + ": " + take_error_text()});
  return {};
}

template <typename Payload>
CapsuleObject make_raw(std::string_view method, const char* tag, PyCapsule_Destructor destructor,
                       Payload payload) {
  auto* cell = new Payload(std::move(payload));
  PyObject* capsule = PyCapsule_New(cell, tag, destructor);
  if (capsule == nullptr) {
    delete cell;  // the payload's references go with it
    return lens_query_error(method);
  }
  return {capsule};
}

using DirectoryPayload = std::shared_ptr<const federation::FederationDirectory>;
using BackendPayload = engine::capsules::QueueBackend;
using RuntimePayload = engine::RuntimeHold;
using LocalSignerPayload = std::shared_ptr<const records::LocalSigner>;
using TrustScoringPayload = std::shared_ptr<const federation::TrustScoring>;
using KeyringSignerPayload = keyring::KeyringSignerHandle;

void destroy_directory(PyObject* c) {
  destroy_raw<DirectoryPayload>(c);
}
void destroy_outbound(PyObject* c) { destroy_raw<BackendPayload>(c); }
void destroy_blob(PyObject* c) { destroy_raw<BackendPayload>(c); }
void destroy_keyring_signer(PyObject* c) {
  destroy_raw<KeyringSignerPayload>(c);
}
void destroy_runtime(PyObject* c) { destroy_raw<RuntimePayload>(c); }
void destroy_local_signer(PyObject* c) {
  destroy_raw<LocalSignerPayload>(c);
}
void destroy_trust_scoring(PyObject* c) {
  destroy_raw<TrustScoringPayload>(c);
}

// The engine's directory: the implementation of its store backend, as every door opens it.
DirectoryPayload directory_of(const engine::EngineHandle& h) {
  return engine_store(h).services.directory;
}

BackendPayload backend_payload_of(const engine::EngineHandle& h) {
  return {h.parts().backend};
}

// ---- ABI-stable capsules ---------------------------------------------------------------------

// The common destructor: the record is read under whatever name the capsule carries.
void destroy_stable(PyObject* capsule) {
  const char* tag = PyCapsule_GetName(capsule);
  auto* record = static_cast<FenraCapsuleRecord*>(PyCapsule_GetPointer(capsule, tag));
  if (record == nullptr) {
    PyErr_Clear();
    return;
  }
  FenraCapsuleHandle* handle = record->handle;
  std::free(record);
  engine::capsules::free_capsule_handle(handle);
}

enum Cell : std::size_t { kDirectoryCell, kOutboundCell, kSignerCell, kExecutorCell, kCells };

// Guarded by the interpreter lock: touched only by the getters and the Engine's dealloc.
std::unordered_map<const engine::EngineHandle*, std::array<PyObject*, kCells>>& cache() {
  static auto* cells =
      new std::unordered_map<const engine::EngineHandle*, std::array<PyObject*, kCells>>;
  return *cells;
}

// The cached capsule of `cell`, or a new one made by `make_handle` and stored there.
template <typename MakeHandle>
CapsuleObject cached_stable(const engine::EngineHandle& h, Cell cell, std::string_view method,
                            const char* tag, MakeHandle&& make_handle) {
  auto& slots = cache()[&h];
  if (PyObject* held = slots[cell]) {
    Py_INCREF(held);
    return {held};
  }
  FenraCapsuleHandle* handle = make_handle();
  auto* record = static_cast<FenraCapsuleRecord*>(std::calloc(1, sizeof(FenraCapsuleRecord)));
  if (record == nullptr) {
    engine::capsules::free_capsule_handle(handle);
    PyErr_NoMemory();
    return lens_query_error(method);
  }
  record->handle = handle;
  PyObject* capsule = PyCapsule_New(record, tag, &destroy_stable);
  if (capsule == nullptr) {
    std::free(record);
    engine::capsules::free_capsule_handle(handle);
    return lens_query_error(method);
  }
  slots[cell] = capsule;  // the cell's own reference
  Py_INCREF(capsule);
  return {capsule};
}

}  // namespace

CapsuleObject federation_directory_capsule(engine::EngineHandle& h) {
  return make_raw("federation_directory_capsule", tags::kFederationDirectoryTag, &destroy_directory,
                  directory_of(h));
}

CapsuleObject directory_ops_capsule(engine::EngineHandle& h) {
  return cached_stable(h, kDirectoryCell, "directory_ops_capsule", tags::kDirectoryOpsTag,
                       [&] { return engine::capsules::new_directory_handle(directory_of(h)); });
}

CapsuleObject outbound_queue_capsule(engine::EngineHandle& h) {
  return make_raw("outbound_queue_capsule", tags::kOutboundQueueTag, &destroy_outbound,
                  backend_payload_of(h));
}

CapsuleObject outbound_queue_ops_capsule(engine::EngineHandle& h) {
  return cached_stable(h, kOutboundCell, "outbound_queue_ops_capsule", tags::kOutboundQueueOpsTag,
                       [&] {
                         return engine::capsules::new_outbound_queue_handle(backend_payload_of(h));
                       });
}

CapsuleObject keyring_signer_capsule(engine::EngineHandle& h) {
  return make_raw("keyring_signer_capsule", tags::kKeyringSignerTag, &destroy_keyring_signer,
                  engine::capsules::keyring_signer_of(h));
}

CapsuleObject signer_ops_capsule(engine::EngineHandle& h) {
  return cached_stable(h, kSignerCell, "signer_ops_capsule", tags::kSignerOpsTag, [&] {
    return engine::capsules::new_signer_handle(engine::capsules::keyring_signer_of(h));
  });
}

CapsuleObject runtime_handle_capsule(engine::EngineHandle& h) {
  engine::RuntimeHold share = h.runtime_share();
  if (!share) throw engine::EngineError::runtime_retired();
  return make_raw("runtime_handle_capsule", tags::kRuntimeHandleTag, &destroy_runtime,
                  std::move(share));
}

CapsuleObject executor_capsule(engine::EngineHandle& h) {
  auto& slots = cache()[&h];
  if (slots[kExecutorCell] == nullptr && !h.has_runtime()) {
    throw engine::EngineError::runtime_retired();
  }
  return cached_stable(h, kExecutorCell, "executor_capsule", tags::kExecutorTag,
                       [&] { return engine::capsules::new_executor_handle(h.runtime_share()); });
}

CapsuleObject blob_storage_capsule(engine::EngineHandle& h) {
  return make_raw("blob_storage_capsule", tags::kBlobStorageTag, &destroy_blob,
                  backend_payload_of(h));
}

CapsuleObject local_signer_capsule(engine::EngineHandle& h) {
  if (!h.parts().local_signer) {
    PyErr_SetString(PyExc_ValueError, "local_signer_unavailable");
    return {};
  }
  return make_raw("local_signer_capsule", tags::kLocalSignerTag, &destroy_local_signer,
                  LocalSignerPayload(h.parts().local_signer));
}

CapsuleObject trust_scoring_capsule(engine::EngineHandle& h) {
  // The gate is read under the backend's slot lock, which admission_gate() takes and releases.
  std::shared_ptr<const federation::AdmissionGate> gate;
  gate = h.parts().backend->admission_gate();
  if (!gate || !gate->scorer) {
    PyErr_SetString(PyExc_ValueError, "trust_scoring_unavailable");
    return {};
  }
  return make_raw("trust_scoring_capsule", tags::kTrustScoringTag, &destroy_trust_scoring,
                  TrustScoringPayload(gate->scorer));
}

void release_capsule_cache(const engine::EngineHandle* h) noexcept {
  auto& cells = cache();
  const auto found = cells.find(h);
  if (found == cells.end()) return;
  const std::array<PyObject*, kCells> held = found->second;
  cells.erase(found);
  for (PyObject* capsule : held) Py_XDECREF(capsule);
}

}  // namespace fenra::py::persist_engine
