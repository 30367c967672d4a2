// init_edge_runtime: the option checks, the intake of the engine's capsules, the node's signers
// and the transport bring-up, in the order the edge's construction runs them.
//
// Threads: everything here runs on the calling Python thread with the interpreter lock held,
// except the waits on the engine's runtime (the federation key read, the directory reads),
// which release it. The engine's methods are called with the lock held.

#include <Python.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <future>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "binding/ref.hpp"
#include "bravindle/std/interface_config.hpp"
#include "edge/edge_methods.hpp"
#include "edge/edge_state.hpp"
#include "edge/run_async.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/assembly/edge_assembly.hpp"
#include "fenra/edge/assembly/init_options.hpp"
#include "fenra/edge/assembly/local_classical_signer.hpp"
#include "fenra/edge/assembly/mesh_config.hpp"
#include "fenra/edge/assembly/runtime_budget.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/run_loop.hpp"
#include "fenra/edge/transport/announce_attestation.hpp"
#include "fenra/edge/transport/blackhole_store.hpp"
#include "fenra/edge/transport/mesh_transport.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/edge/assembly/node_identity.hpp"
#include "fenra/edge/assembly/shared_instance_heartbeat.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/edge/directory_verifier.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/capsules.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/runtime.hpp"
#include "fenra/federation/admission_gate.hpp"
#include "fenra/federation/capsule/capsule_abi.hpp"
#include "fenra/federation/capsule/directory_ops_proxy.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/keyring/hardware_signer.hpp"
#include "fenra/keyring/signer_handle.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/transport_destination.hpp"
#include "fenra/records/withdrawal.hpp"

namespace fenra::py::edge_module {

namespace {

namespace log = base::log;
namespace tags = federation::capsule;
using edge::assembly::InitRefusal;

constexpr std::string_view kTarget = "fenra_edge::ffi::init";

// A Python exception has been set; the call unwinds to its boundary.
struct Raised {};

[[noreturn]] void raise_now(PyObject* cls, const std::string& text) {
  PyErr_SetString(cls, text.c_str());
  throw Raised{};
}

// str() of the exception in flight, which is cleared.
std::string take_error_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text;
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

std::string type_name(PyObject* object) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return utf8;
}

// Whether `engine` has the attribute; a lookup that raises counts as absent.
bool has_method(PyObject* engine, const char* name) {
  Ref found = Ref::steal(PyObject_GetAttrString(engine, name));
  if (!found) {
    PyErr_Clear();
    return false;
  }
  return true;
}

// The uniform getter: calls the no-argument method, checks the capsule and answers its pointer
// read under `tag`. The capsule object stays in `holder`, which keeps the payload alive.
void* take_capsule(PyObject* engine, const char* method, const char* tag, Ref& holder) {
  holder = Ref::steal(PyObject_CallMethod(engine, method, nullptr));
  if (!holder) {
    raise_now(PyExc_TypeError,
              std::string("engine doesn't expose ") + method +
                  " method (persist 2.7.0+ cohabitation surface required): " + take_error_text());
  }
  if (!PyCapsule_CheckExact(holder.get())) {
    const std::string got = type_name(holder.get());
    holder = Ref();
    raise_now(PyExc_TypeError, std::string("engine.") + method +
                                   "() did not return a PyCapsule (got " + got +
                                   "); persist 2.7.0+ cohabitation contract violated");
  }
  (void)PyCapsule_GetName(holder.get());
  if (PyErr_Occurred()) {
    const std::string error = take_error_text();
    holder = Ref();
    raise_now(PyExc_TypeError, std::string("engine.") + method + "(): capsule name: " + error);
  }
  void* pointer = PyCapsule_GetPointer(holder.get(), tag);
  if (pointer == nullptr) {
    const std::string error = PyErr_Occurred() ? take_error_text() : "null pointer";
    holder = Ref();
    raise_now(PyExc_TypeError, std::string("engine.") + method + "(): pointer_checked: " + error);
  }
  return pointer;
}

// The outcomes of an optional capsule: absent method (or a lookup that raises), the engine's
// unavailability error (a ValueError whose text is exactly `unavailable`), or the capsule. Any
// other answer is a TypeError naming the method; `floor` is the engine release of the contract.
enum class Optional { kAbsent, kUnavailable, kPresent };
Optional take_optional(PyObject* engine, const char* method, const char* tag,
                       const char* unavailable, const char* floor, Ref& holder, void*& pointer) {
  if (!has_method(engine, method)) return Optional::kAbsent;
  holder = Ref::steal(PyObject_CallMethod(engine, method, nullptr));
  if (!holder) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref = Ref::steal(type);
    Ref value_ref = Ref::steal(value);
    Ref traceback_ref = Ref::steal(traceback);
    std::string text;
    if (value != nullptr) {
      if (PyObject* shown = PyObject_Str(value)) {
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(shown, nullptr)) text = utf8;
        Py_DECREF(shown);
      }
    }
    PyErr_Clear();
    if (value != nullptr && PyErr_GivenExceptionMatches(value, PyExc_ValueError) &&
        text == unavailable) {
      return Optional::kUnavailable;
    }
    const std::string name = value != nullptr ? type_name(value) : "Exception";
    raise_now(PyExc_TypeError,
              std::string("engine.") + method + "() raised: " + name + ": " + text);
  }
  if (!PyCapsule_CheckExact(holder.get())) {
    const std::string got =
        holder.get() == Py_None
            ? std::string("'None' is not an instance of 'PyCapsule'")
            : "'" + type_name(holder.get()) + "' object is not an instance of 'PyCapsule'";
    holder = Ref();
    raise_now(PyExc_TypeError, std::string("engine.") + method +
                                   "() did not return a PyCapsule (got " + got + "); persist " +
                                   floor + " cohabitation contract violated");
  }
  (void)PyCapsule_GetName(holder.get());
  if (PyErr_Occurred()) {
    const std::string error = take_error_text();
    holder = Ref();
    raise_now(PyExc_TypeError, std::string(method) + ": capsule name: " + error);
  }
  pointer = PyCapsule_GetPointer(holder.get(), tag);
  if (pointer == nullptr) {
    const std::string error = PyErr_Occurred() ? take_error_text() : "null pointer";
    holder = Ref();
    raise_now(PyExc_TypeError, std::string(method) + ": pointer_checked: " + error);
  }
  return Optional::kPresent;
}

// The handle an ABI-stable capsule's record leads to; a record without one (or without a table)
// is refused as its pointer read would be.
FenraCapsuleHandle* stable_handle(void* pointer, const char* method) {
  auto* record = static_cast<FenraCapsuleRecord*>(pointer);
  if (record->handle == nullptr || record->handle->vtable == nullptr) {
    raise_now(PyExc_TypeError,
              std::string("engine.") + method + "(): pointer_checked: the capsule holds no handle");
  }
  return record->handle;
}

// ---- argument conversions the binding rows leave to this call -------------------------------

std::optional<std::uint64_t> optional_u64(PyObject* value, const char* param) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  std::uint64_t out = 0;
  if (!to_index_u64("init_edge_runtime", param, value, out)) throw Raised{};
  return out;
}

std::optional<bool> optional_bool(PyObject* value, const char* param) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  bool out = false;
  if (!to_bool("init_edge_runtime", param, value, out)) throw Raised{};
  return out;
}

std::optional<std::uint8_t> optional_depth(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  long long n = 0;
  if (!convert_detail::index_in_range(value, 0, 255, n)) throw Raised{};
  return static_cast<std::uint8_t>(n);
}

std::optional<std::vector<std::uint8_t>> optional_bytes(PyObject* value, const char* param) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (!to_bytes("init_edge_runtime", param, value, out)) throw Raised{};
  return out;
}

// ---- canonical bootstrap peers ----------------------------------------------------

// The field by attribute, then by mapping item; a lookup that raises or gives None counts as
// nothing. A new reference, or null for an absent field.
Ref lookup_entry_field(PyObject* entry, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(entry, name));
  if (!value) PyErr_Clear();
  if (value && value.get() != Py_None) return value;
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) {
    PyErr_Clear();
    return Ref();
  }
  Ref item = Ref::steal(PyObject_GetItem(entry, key.get()));
  if (!item) PyErr_Clear();
  if (item && item.get() != Py_None) return item;
  return Ref();
}

// The text of a present field, or `prefix` with the downcast failure.
std::string field_text(PyObject* value, const std::string& prefix) {
  if (!PyUnicode_Check(value)) {
    raise_now(PyExc_ValueError,
              prefix + ": '" + type_name(value) + "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) raise_now(PyExc_ValueError, prefix + ": " + take_error_text());
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> optional_field(PyObject* entry, const char* name,
                                          const std::string& prefix) {
  Ref value = lookup_entry_field(entry, name);
  if (!value) return std::nullopt;
  return field_text(value.get(), prefix);
}

// The conversion of the argument: None, or a sequence whose entries are read later (a str is
// refused here, as for every list argument).
std::vector<Ref> canonical_entries(PyObject* value) {
  std::vector<Ref> entries;
  if (value == nullptr || value == Py_None) return entries;
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_now(PyExc_TypeError,
              "argument 'canonical_bootstrap_peers': Can't extract `str` to `Vec`");
  }
  const Py_ssize_t count = PySequence_Size(value);
  if (count < 0) throw Raised{};
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref entry = Ref::steal(PySequence_GetItem(value, i));
    if (!entry) throw Raised{};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Each entry's fields, in the order key_id, alias, pubkey, hint, description.
std::vector<edge::assembly::CanonicalBootstrapPeer> read_canonical_peers(
    const std::vector<Ref>& entries) {
  std::vector<edge::assembly::CanonicalBootstrapPeer> peers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* entry = entries[i].get();
    const std::string index = "canonical_bootstrap_peers[" + std::to_string(i) + "]";
    edge::assembly::CanonicalBootstrapPeer peer;
    Ref key_id = lookup_entry_field(entry, "key_id");
    if (!key_id) raise_now(PyExc_ValueError, "canonical_bootstrap_peers: missing key_id");
    peer.key_id = field_text(key_id.get(), "canonical_bootstrap_peers.key_id");
    peer.alias = optional_field(entry, "alias", "canonical_bootstrap_peers.alias");
    Ref pubkey = lookup_entry_field(entry, "pubkey_ed25519_base64");
    if (!pubkey) raise_now(PyExc_ValueError, index + ": missing pubkey_ed25519_base64");
    peer.pubkey_ed25519_base64 = field_text(pubkey.get(), index + ".pubkey_ed25519_base64");
    peer.transport_hint = optional_field(entry, "transport_hint", index + ".transport_hint");
    peer.description = optional_field(entry, "description", index + ".description");
    peers.push_back(std::move(peer));
  }
  return peers;
}

// ---- the engine's capsules (the intake) ------------------------------------------------------

// What construction holds of the engine: the capsule objects (whose payloads the proxy and the
// executor read in place) and the copies taken out of them.
struct Intake {
  Ref runtime_capsule;
  Ref executor_capsule;
  Ref directory_capsule;
  Ref queue_capsule;
  Ref keyring_capsule;
  Ref trust_capsule;
  Ref local_capsule;
  engine::RuntimeHold runtime;
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor;
  std::shared_ptr<const federation::FederationDirectory> directory;
  engine::capsules::QueueBackend backend;
  keyring::KeyringSignerHandle keyring;
  std::shared_ptr<const federation::TrustScoring> trust_scoring;
  std::string federation_key_id;
  std::string self_key_id;
  Optional local_outcome = Optional::kAbsent;
  std::shared_ptr<const records::LocalSigner> local_signer;
  std::shared_ptr<const records::LocalSigner> keyring_signer;
  std::shared_ptr<const records::LocalSigner> author_signer;
  std::shared_ptr<const records::LocalSigner> transport_signer;
};

// What an Edge object keeps: the engine's parts (their capsules pin what the engine lends),
// the mesh transport when one runs, the edge over its transports (which owns the HTTPS one)
// and the edge's own transport runtime. The edge goes first, then the mesh transport (its
// threads stop in its destructor), then the transport runtime, then the engine's parts.
// The run loop (listeners, dispatcher, inbound routing) runs on a thread of its own from
// construction until the state is dropped, which signals it and waits for it first; an edge
// without any transport has neither a loop nor a transport runtime.
struct BuiltEdge final : EdgeState {
  Intake in;
  std::shared_ptr<edge::transport::MeshTransport> mesh;
  std::optional<edge::Edge> built;
  // The run loop hands each inbound frame's dispatch to this runtime's blocking pool: apart
  // from the engine's runtime, so that transport work never takes the threads store work
  // needs (the dispatch's own directory calls still run on the engine's runtime, through the
  // directory capsule). Released once the loop is joined and the edge dropped, when no task
  // of the loop is left on it; the hold tears it down on a teardown thread, never on one of
  // its own threads nor on the releasing one.
  engine::RuntimeHold transport_runtime;
  edge::ShutdownSender shutdown;
  edge::ShutdownSender heartbeat_stop;  // the shared-instance heartbeat ends when it is sent
  // Ready once the heartbeat task has returned (or was dropped unrun); invalid without one.
  std::shared_future<void> heartbeat_done;
  std::thread loop;
  // Needs the transport runtime.
  void start() {
    loop = std::thread([this, signal = shutdown.subscribe()] {
      edge::run_edge(*built, signal, *transport_runtime.get());
    });
  }
  // The heartbeat runs on the engine's runtime and reads the directory through the engine's
  // capsules, which this state holds: it must have ended before they go.
  void spawn_heartbeat(engine::Runtime& runtime,
                       std::shared_ptr<const federation::FederationDirectory> directory,
                       const records::SharedInstanceLease& lease,
                       std::chrono::milliseconds cadence) {
    auto done = std::make_shared<std::promise<void>>();
    heartbeat_done = done->get_future().share();
    runtime.spawn_blocking(
        [directory = std::move(directory), lease, cadence, stop = heartbeat_stop.subscribe(), done] {
          struct Finish {
            std::promise<void>& done;
            ~Finish() { done.set_value(); }
          } finish{*done};
          edge::assembly::run_shared_instance_heartbeat(directory, lease, stop, cadence);
        });
  }
  // Idempotent; joins with the interpreter lock released by the caller (drop_state).
  void stop() override {
    heartbeat_stop.send();
    if (heartbeat_done.valid()) heartbeat_done.wait();
    shutdown.send();
    if (loop.joinable()) loop.join();
  }
  const edge::Edge& edge() const override { return *built; }
  std::shared_ptr<const federation::capsule::AsyncExecutorHandle> executor() const override {
    return in.executor;
  }
  PyObject* executor_capsule() const override { return in.executor_capsule.get(); }
  std::shared_ptr<edge::transport::PeerBundleStore> peer_bundles() const override {
    return mesh ? mesh->peer_bundles() : nullptr;
  }
  ~BuiltEdge() override {
    stop();
    built.reset();
    mesh.reset();
    transport_runtime.release(nullptr);
  }
};

// The edge's own transport runtime, with the budget the environment gives (two workers by
// default). Every worker and pool thread is named "fenra-edge-transport", which the kernel
// keeps as its first 15 bytes, "fenra-edge-tran".
engine::RuntimeHold build_transport_runtime() {
  constexpr unsigned kTransportWorkers = 2;
  const edge::assembly::RuntimeBudget budget = edge::assembly::runtime_budget(kTransportWorkers);
  log::info(kTarget, "init_edge_runtime: edge-side transport runtime thread budget",
            {{"worker_threads", budget.worker_threads},
             {"max_blocking_threads", budget.max_blocking_threads}});
  engine::RuntimeOptions options;
  options.worker_threads = budget.worker_threads;
  options.max_blocking_threads = budget.max_blocking_threads;
  options.thread_name = "fenra-edge-transport";
  try {
    return engine::RuntimeHold::adopt(std::make_unique<engine::Runtime>(std::move(options)));
  } catch (const engine::RuntimeError& e) {
    raise_now(PyExc_RuntimeError,
              std::string("init_edge_runtime: failed to build edge-side transport runtime: ") +
                  e.what());
  }
}

void take_runtime_executor_directory(PyObject* engine, Intake& in) {
  // The runtime handle.
  if (!has_method(engine, "runtime_handle_capsule")) {
    raise_now(PyExc_RuntimeError,
              "fenra_edge needs fenra_persist 2.8.0 or later to share the engine's runtime "
              "across separately loaded modules: this engine does not expose "
              "runtime_handle_capsule. Upgrade the fenra-persist package, or run the edge in "
              "the same module as the engine.");
  }
  auto* runtime = static_cast<engine::RuntimeHold*>(
      take_capsule(engine, "runtime_handle_capsule", tags::kRuntimeHandleTag, in.runtime_capsule));
  in.runtime = runtime->clone();
  // The executor, ABI-versioned through its table.
  if (!has_method(engine, "executor_capsule")) {
    raise_now(PyExc_RuntimeError,
              "fenra_edge needs fenra_persist 3.13.0 or later for ABI-stable asynchronous "
              "cohabitation: this engine does not expose executor_capsule. Install "
              "fenra-persist>=3.13.0.");
  }
  FenraCapsuleHandle* executor = stable_handle(
      take_capsule(engine, "executor_capsule", tags::kExecutorTag, in.executor_capsule),
      "executor_capsule");
  const auto* table = static_cast<const FenraExecutorTable*>(executor->vtable);
  if (table->abi_version != tags::ASYNC_EXECUTOR_ABI_VERSION) {
    raise_now(PyExc_RuntimeError, "persist executor_capsule ABI version mismatch \u2014 capsule v" +
                                      std::to_string(table->abi_version) + ", edge expects v" +
                                      std::to_string(tags::ASYNC_EXECUTOR_ABI_VERSION) +
                                      "; upgrade fenra-persist or pin edge to a compatible floor");
  }
  in.executor = std::make_shared<const federation::capsule::AsyncExecutorHandle>(
      federation::capsule::AsyncExecutorHandle{executor->data, table});
  // The directory proxy over the directory capsule and the executor.
  if (!has_method(engine, "directory_ops_capsule")) {
    raise_now(PyExc_RuntimeError,
              "fenra_edge needs fenra_persist 11.8.2 or later for the ABI-stable directory "
              "operations proxy: this engine does not expose directory_ops_capsule. Install "
              "fenra-persist>=11.8.2.");
  }
  FenraCapsuleHandle* directory = stable_handle(
      take_capsule(engine, "directory_ops_capsule", tags::kDirectoryOpsTag, in.directory_capsule),
      "directory_ops_capsule");
  try {
    in.directory = federation::capsule::directory_ops_proxy_from_capsule(
        directory->data, static_cast<const FenraOpsTable*>(directory->vtable), in.executor);
  } catch (const std::exception& e) {
    raise_now(
        PyExc_RuntimeError,
        std::string("init_edge_runtime: build_ops_directory (directory_ops_capsule) failed: ") +
            e.what());
  }
}

void take_trust_scoring(PyObject* engine, Intake& in) {
  void* pointer = nullptr;
  switch (take_optional(engine, "trust_scoring_capsule", tags::kTrustScoringTag,
                        "trust_scoring_unavailable", "3.5.1", in.trust_capsule, pointer)) {
    case Optional::kPresent:
      in.trust_scoring = *static_cast<std::shared_ptr<const federation::TrustScoring>*>(pointer);
      break;
    case Optional::kUnavailable:
      log::info(
          kTarget,
          "fenra_persist.Engine raised trust_scoring_unavailable from trust_scoring_capsule(); "
          "no AdmissionGate installed \u2014 dispatch_inbound trust short-circuit stays "
          "structurally disabled (bootstrap-permissive default, same as "
          "EdgeConfig::trust_threshold = 0.0). Install a gate via persist's "
          "Engine::set_admission_gate(...) to opt in.");
      break;
    case Optional::kAbsent:
      log::warn(kTarget,
                "fenra_persist.Engine does not expose trust_scoring_capsule() (persist < 3.5.1); "
                "falling back to None posture for dispatch_inbound trust short-circuit. The edge "
                "requires fenra_persist 3.5.1 or later, so this is a forced version mismatch on "
                "the consumer side.");
      break;
  }
}

// The federation key id. The keyring signer's key is read on the engine's runtime
// without the interpreter lock. An engine whose key store holds no Ed25519 key (a P-256 store)
// names itself by its local signer, the engine's classical signer: the key id is then the one
// the engine registers for itself, so the edge never signs under a key nobody knows.
void derive_federation_key_id(PyObject* engine, Intake& in) {
  std::optional<keyring::Bytes> key;
  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    try {
      key = edge_bridge::run_async<keyring::Bytes>(
          *in.executor, [hardware = in.keyring.hardware] { return hardware->public_key(); });
    } catch (const edge_bridge::BridgeDisconnected&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    raise_now(PyExc_RuntimeError,
              "init_edge_runtime: federation pubkey read for derive_key_id failed: " + *failure);
  }
  // The local signer, taken once here for both this step and the choice of signers.
  void* pointer = nullptr;
  in.local_outcome = take_optional(engine, "local_signer_capsule", tags::kLocalSignerTag,
                                   "local_signer_unavailable", "3.1.1", in.local_capsule, pointer);
  if (in.local_outcome == Optional::kPresent) {
    in.local_signer = *static_cast<std::shared_ptr<const records::LocalSigner>*>(pointer);
  }
  if (key->size() == 32) {
    // A key store already named by its key's federation key id (the identity_dir and
    // keystore_alias path) keeps that name: formatting it again would append the fingerprint a
    // second time, and the mesh would announce a key id no directory holds.
    const std::span<const std::uint8_t, 32> public_key(key->data(), 32);
    in.federation_key_id = records::key_id_matches_pubkey(in.keyring.key_id, public_key)
                               ? in.keyring.key_id
                               : records::format_key_id(in.keyring.key_id, public_key);
  } else if (in.local_signer) {
    in.federation_key_id = engine::derive_key_id(*in.local_signer);
  } else {
    raise_now(PyExc_RuntimeError,
              "init_edge_runtime: federation pubkey is " + std::to_string(key->size()) +
                  " bytes, not Ed25519's 32 \u2014 hardware-HSM-only keyring is unsupported for "
                  "the cohabitation init surface; use a software Ed25519 local_key_path on the "
                  "Engine");
  }
  log::debug(kTarget, "init_edge_runtime: federation key_id derived (alias \u2192 derived)",
             {{"keystore_alias", in.keyring.key_id}, {"derived_key_id", in.federation_key_id}});
}

// The sealed node identity, opened and checked against its registration without the
// interpreter lock.
edge::assembly::NodeIdentity open_node_identity(const edge::assembly::InitOptions& o,
                                                const Intake& in) {
  if (!o.node_identity_dir) {
    raise_now(PyExc_RuntimeError,
              "use_node_identity=True but node_identity_dir was not supplied. Edge cannot recover "
              "the sealed-keystore directory from the engine \u2014 persist's "
              "LocalSignerHardwareAdapter reports StorageDescriptor::InMemory and notes that the "
              "seed path is owned by the construction config, not the live signer. Pass the same "
              "directory you pass to Engine(identity_dir=...). Refusing rather than falling back "
              "to the engine's (agency-bearing) identity (FenraEdge#541).");
  }
  const std::string alias =
      edge::assembly::node_keystore_alias(in.keyring.key_id, o.node_keystore_alias);
  GilRelease unlocked;
  const edge::assembly::SealedNodeKeys keys =
      edge::assembly::open_sealed_node_keys(*o.node_identity_dir, alias);
  std::string key_id =
      edge_bridge::run_async<std::string>(*in.executor, [&keys, directory = in.directory] {
        return edge::assembly::check_node_registration(keys, *directory);
      });
  return edge::assembly::node_identity_of(keys, std::move(key_id));
}

// Arms the engine's in-band de-admission gate; no outcome is fatal.
void arm_deadmission_gate(PyObject* engine, const std::string& self_key_id) {
  Ref set = Ref::steal(PyObject_CallMethod(engine, "set_self_key_id", "s", self_key_id.c_str()));
  if (!set) {
    const std::string error = take_error_text();
    log::warn(kTarget,
              "engine.set_self_key_id unavailable (pre-v22 persist Engine?) \u2014 in-band "
              "de-admission is DORMANT (fail-open); an abusive peer has no in-band response "
              "beyond the accord kill-switch (FenraEdge#427 \u00a73)",
              {{"error", error}});
    return;
  }
  Ref read = Ref::steal(PyObject_CallMethod(engine, "self_key_id", nullptr));
  std::string readback;
  bool armed = false;
  if (!read) {
    readback = take_error_text();
  } else if (PyUnicode_Check(read.get())) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(read.get(), nullptr);
    if (utf8 == nullptr) {
      readback = take_error_text();
    } else {
      readback = utf8;
      armed = readback == self_key_id;
    }
  }
  if (armed) {
    log::info(kTarget,
              "de-admission gate ARMED \u2014 engine.self_key_id set + read back (FenraEdge#427 "
              "\u00a73 / AV-77)",
              {{"self_key_id", self_key_id}});
  } else {
    log::warn(kTarget,
              "engine.set_self_key_id did NOT read back \u2014 in-band de-admission may be "
              "DORMANT; a peer sanction will not enforce (FenraEdge#427 \u00a73)",
              {{"self_key_id", self_key_id}, {"readback", readback}});
  }
}

// The fallback signer over the keyring's key store and post-quantum signer, under
// the federation key id; built only when the local signer is not there to author.
void build_keyring_signer(Intake& in) {
  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    try {
      // Reads the store's public key once more; the signer keeps it.
      in.keyring_signer = records::LocalSigner::from_hardware(in.federation_key_id, std::nullopt,
                                                              in.keyring.hardware, in.keyring.pqc);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) raise_now(PyExc_RuntimeError, "init_edge_runtime: keyring signer: " + *failure);
}

// The keyring-based signer, the local signer and the choice between them.
void choose_signers(bool require_local_signer, bool use_node_identity, Intake& in) {
  if (require_local_signer && use_node_identity) {
    log::info(kTarget,
              "require_local_signer=True is satisfied STRUCTURALLY under use_node_identity=True: "
              "the transport identity is the sealed node keystore entry (verified hybrid, "
              "fail-closed), not the engine capsule. The capsule is now only the envelope "
              "author's fast path, so its absence is not fatal (FenraEdge#541).");
  }
  const bool strict = require_local_signer && !use_node_identity;
  switch (in.local_outcome) {
    case Optional::kPresent:
      log::info(kTarget,
                "Reticulum transport identity: attested 32-byte Ed25519 local_signer path "
                "(engine.local_signer_capsule())",
                {{"key_id", in.federation_key_id}});
      in.author_signer = in.local_signer;
      break;
    case Optional::kUnavailable:
      if (strict) {
        raise_now(PyExc_RuntimeError,
                  "require_local_signer=True but fenra_persist.Engine raised "
                  "local_signer_unavailable from local_signer_capsule(): the engine was not built "
                  "with a local signer, so the Reticulum transport identity cannot use the "
                  "attested 32-byte Ed25519 path and the announce would not carry attestation "
                  "(AV-42). Construct the engine via Engine.from_shared_with_local (local_key_id "
                  "+ local_key_path, persist v2.12.0+ / #112), or pass require_local_signer=False "
                  "to allow the keyring fallback.");
      }
      log::warn(kTarget,
                "fenra_persist.Engine raised local_signer_unavailable from local_signer_capsule(); "
                "falling back to keyring_signer for Reticulum transport identity. Under "
                "keyring_storage_kind = hardware_hsm_only this fallback will fail at "
                "ReticulumTransport::new with 'federation Ed25519 pubkey must be 32 bytes, got "
                "65'. Upgrade the agent's cohab-init path to construct fenra_persist.Engine with "
                "local_key_id + local_key_path (Engine.from_shared_with_local, persist v2.12.0+ / "
                "#112), or set require_local_signer=True to fail loud instead of announcing "
                "un-attested.");
      build_keyring_signer(in);
      in.author_signer = in.keyring_signer;
      break;
    case Optional::kAbsent:
      if (strict) {
        raise_now(PyExc_RuntimeError,
                  "require_local_signer=True but fenra_persist.Engine does not expose "
                  "local_signer_capsule() (persist < 3.1.1): the Reticulum transport identity "
                  "cannot use the attested 32-byte Ed25519 path and the announce would not carry "
                  "attestation (AV-42). Upgrade persist to the v3.2.0+ floor, or pass "
                  "require_local_signer=False to allow the keyring fallback.");
      }
      log::warn(kTarget,
                "fenra_persist.Engine does not expose local_signer_capsule() (persist < 3.1.1); "
                "the keyring signer is used for the Reticulum transport identity. Under "
                "keyring_storage_kind = hardware_hsm_only this fallback fails at "
                "ReticulumTransport::new with 'federation Ed25519 pubkey must be 32 bytes, got "
                "65'. The edge's minimum persist version should have prevented this; "
                "require_local_signer=True makes it fail loudly.");
      build_keyring_signer(in);
      in.author_signer = in.keyring_signer;
      break;
  }
  in.transport_signer = in.author_signer;
}

// ---- transport bring-up ----------------------------------------------------------------------

// The federation signer of the announce attestation and the own route: the key the federation
// key id was derived from, the keyring's when it is Ed25519, else the local signer's.
edge::transport::FederationSigner federation_signer(const Intake& in) {
  if (!in.local_signer || engine::derive_key_id(*in.local_signer) != in.federation_key_id)
    return {in.federation_key_id, in.keyring.hardware, in.keyring.pqc};
  return {in.federation_key_id, edge::assembly::classical_signer_of(in.local_signer),
          in.local_signer->pqc_signer()};
}

edge::transport::AnnounceSigner announce_signer(const Intake& in) {
  return edge::transport::announce_signer_of(federation_signer(in));
}

// The boot-load of the transport bindings earlier runs persisted: occurrence key id to the
// peer's Ed25519 and X25519 transport keys. Never fails construction.
std::size_t boot_load_bindings(const Intake& in) {
  // Waited for with the interpreter lock held: the directory's work never needs it.
  std::vector<records::TransportDestination> rows;
  std::optional<std::string> failure;
  try {
    rows = in.directory->list_all_transport_destinations();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log::warn(kTarget,
              "FenraEdge#299: boot-load of persisted transport bindings failed \u2014 peers must "
              "re-announce to root this session",
              {{"error", *failure}});
    return 0;
  }
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> resolver;
  for (const records::TransportDestination& row : rows) {
    if (row.transport_kind != "reticulum" || !row.transport_ed25519_pubkey_base64 ||
        !row.transport_x25519_pubkey_base64) {
      continue;
    }
    std::vector<std::uint8_t> ed25519;
    std::vector<std::uint8_t> x25519;
    try {
      ed25519 = base::base64_decode(*row.transport_ed25519_pubkey_base64);
      x25519 = base::base64_decode(*row.transport_x25519_pubkey_base64);
    } catch (const std::exception&) {
      ed25519.clear();
    }
    if (ed25519.size() != 32 || x25519.size() != 32) {
      log::warn(kTarget,
                "FenraEdge#299: persisted transport binding has malformed pubkey base64 \u2014 "
                "skipping (peer must re-announce to root)",
                {{"key_id", row.occurrence_key_id}});
      continue;
    }
    resolver[row.occurrence_key_id] = {std::move(ed25519), std::move(x25519)};
  }
  if (!resolver.empty()) {
    log::info(kTarget,
              "FenraEdge#299: boot-loaded persisted transport bindings into the KEX resolver "
              "\u2014 known peers reachable+sealable with zero announces",
              {{"count", resolver.size()}});
  } else {
    log::info(
        kTarget,
        "FenraEdge#299: boot-load found no persisted reticulum transport bindings (fresh node, "
        "or none rooted yet)");
  }
  return resolver.size();
}

// Self-at-login: the agent occurrence's own Reticulum transport row (destination and both
// transport keys), registered unless the directory already holds the same one, so that a
// restart does not recompute asserted_at under the signed row. Never fails construction.
void register_self_at_login(const Intake& in, const edge::transport::MeshTransport& mesh,
                            const std::string& occurrence_key_id) {
  const std::string destination = base::hex_encode(mesh.destination());
  const auto& keys = mesh.transport_public_keys();  // X25519, then Ed25519
  const std::string ed25519 =
      base::base64_encode(std::span<const std::uint8_t>(keys).subspan(32, 32));
  const std::string x25519 =
      base::base64_encode(std::span<const std::uint8_t>(keys).subspan(0, 32));
  // Waited for with the interpreter lock held: the directory's work never needs it.
  try {
    for (const records::TransportDestination& row :
         in.directory->list_transport_destinations_for(occurrence_key_id)) {
      if (row.transport_kind == "reticulum" && row.destination == destination &&
          row.transport_ed25519_pubkey_base64 == ed25519 &&
          row.transport_x25519_pubkey_base64 == x25519) {
        log::debug(kTarget,
                   "self-at-login: transport_destination unchanged (same dest + keys); skipping "
                   "re-register to avoid an asserted_at recompute racing the signed row "
                   "(FenraEdge#425 / FenraPersist#541)",
                   {{"occurrence_key_id", occurrence_key_id},
                    {"transport_kind", "reticulum"},
                    {"destination", destination}});
        return;
      }
    }
  } catch (const std::exception& e) {
    log::debug(kTarget,
               "self-at-login: transport_destination readback unavailable; registering "
               "(no-recompute belt inactive here) (FenraEdge#425)",
               {{"error", std::string_view(e.what())}});
  }
  records::TransportDestination row;
  row.occurrence_key_id = occurrence_key_id;
  row.transport_kind = "reticulum";
  row.destination = destination;
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1'000'000;  // the record's text keeps milliseconds
  row.asserted_at = now;
  row.transport_ed25519_pubkey_base64 = ed25519;
  row.transport_x25519_pubkey_base64 = x25519;
  try {
    in.directory->put_transport_destination(row);
    log::info(kTarget, "transport_destination registered (self-at-login)",
              {{"occurrence_key_id", occurrence_key_id},
               {"transport_kind", "reticulum"},
               {"destination", destination}});
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "transport_destination registration failed; peers may need to retry reachability "
              "lookup",
              {{"occurrence_key_id", occurrence_key_id},
               {"transport_kind", "reticulum"},
               {"destination", destination},
               {"error", std::string_view(e.what())}});
  }
}

// The shared-instance role. Server and client are taken as given; auto asks the
// directory for the instance's lease (waited for with the interpreter lock held: the
// directory's work never needs it), and a granted lease makes this process the server.
bool elect_shared_instance(const Intake& in, const std::string& name,
                           edge::assembly::LocalInstanceRole role,
                           std::optional<records::SharedInstanceLease>& won) {
  if (role == edge::assembly::LocalInstanceRole::Server) return true;
  if (role == edge::assembly::LocalInstanceRole::Client) return false;
  const std::int32_t pid = static_cast<std::int32_t>(std::min<long long>(::getpid(), 2147483647LL));
  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr) host = std::getenv("COMPUTERNAME");
  const std::string hostname = host != nullptr ? host : "unknown";
  bool server = false;
  try {
    won = edge_bridge::run_async<std::optional<records::SharedInstanceLease>>(
        *in.executor, [&, directory = in.directory] {
          return directory->try_acquire_shared_instance(name, pid, hostname, std::nullopt);
        });
    server = won.has_value();
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    raise_now(PyExc_RuntimeError, "try_acquire_shared_instance(" +
                                      edge::assembly::quoted_value(name) + "): " + e.what());
  }
  log::info(kTarget, "Reticulum shared-instance election complete",
            {{"instance_name", name}, {"elected_role", server ? "server" : "client"}});
  return server;
}

// ---- the dial list ---------------------------------------------------------------------------

// The key ids of quorum-retired canonicals, waited for with the interpreter lock held
// (the directory's work never needs it). A failure disables the filter for this construction.
std::set<std::string> retired_canonicals(const Intake& in) {
  std::set<std::string> retired;
  try {
    for (const records::CanonicalWithdrawal& w :
         edge_bridge::run_async<std::vector<records::CanonicalWithdrawal>>(
             *in.executor,
             [directory = in.directory] { return directory->list_canonical_withdrawals(); })) {
      retired.insert(w.key_id);
    }
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    log::warn(kTarget, std::string("init_edge_runtime: list_canonical_withdrawals failed \u2014 "
                                   "retired-canonical dial filter disabled for this init: ") +
                           e.what());
  }
  return retired;
}

struct DialSeeding {
  std::set<std::string> retired;
  std::vector<edge::assembly::SocketAddressText>* dials = nullptr;
  std::size_t added = 0;
};

void seed_canonical_dial(DialSeeding& seeding, const std::string& key_id,
                         edge::assembly::SocketAddressText address, std::string_view source) {
  if (seeding.retired.contains(key_id)) {
    log::info(
        kTarget,
        "init_edge_runtime: canonical is #377 quorum-retired \u2014 NOT dialing (FenraEdge#281)",
        {{"canonical_key_id", key_id}, {"source", source}});
    return;
  }
  for (const auto& dial : *seeding.dials) {
    if (dial.host == address.host && dial.port == address.port) return;
  }
  log::info(kTarget, "init_edge_runtime: seeded canonical TCP dial (FenraEdge#296/#281)",
            {{"canonical_key_id", key_id},
             {"addr", address.host + ":" + std::to_string(address.port)},
             {"source", source}});
  seeding.dials->push_back(std::move(address));
  ++seeding.added;
}

// The engine's canonical hints, a JSON array of {key_id, kind, destination}; only the
// "ip" ones are dials.
void seed_canonical_hints(PyObject* engine, DialSeeding& seeding) {
  constexpr const char* kFallback =
      "init_edge_runtime: engine.canonical_bootstrap_hints() unavailable (persist < v13.6.0 / "
      "#402?) \u2014 falling back to the baked genesis dial set: ";
  Ref hints = Ref::steal(PyObject_CallMethod(engine, "canonical_bootstrap_hints", nullptr));
  if (!hints) {
    log::warn(kTarget, kFallback + take_error_text());
    return;
  }
  if (!PyUnicode_Check(hints.get())) {
    log::warn(kTarget, kFallback + std::string("returned ") + type_name(hints.get()) + ", not str");
    return;
  }
  const char* text = PyUnicode_AsUTF8AndSize(hints.get(), nullptr);
  if (text == nullptr) {
    log::warn(kTarget, kFallback + take_error_text());
    return;
  }
  struct Hint {
    std::string key_id;
    std::string kind;
    std::string destination;
  };
  std::vector<Hint> parsed;
  try {
    const base::json::Value value = base::json::parse(text);
    if (!value.is_array()) throw std::runtime_error("expected a JSON array of canonical hints");
    for (const base::json::Value& item : value.as_array()) {
      if (!item.is_object()) throw std::runtime_error("a hint is not an object");
      const auto field = [&](const char* name) {
        const base::json::Value* v = item.find(name);
        if (v == nullptr || !v->is_string()) {
          throw std::runtime_error(std::string("missing field `") + name + "`");
        }
        return v->as_string();
      };
      parsed.push_back({field("key_id"), field("kind"), field("destination")});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget,
              std::string("init_edge_runtime: canonical_bootstrap_hints JSON parse failed \u2014 "
                          "falling back to the baked genesis dial set: ") +
                  e.what());
    return;
  }
  for (const Hint& hint : parsed) {
    if (hint.kind != "ip") continue;
    try {
      seed_canonical_dial(seeding, hint.key_id,
                          edge::assembly::parse_socket_address(hint.destination, "destination"),
                          "canonical_bootstrap_hints");
    } catch (const InitRefusal& e) {
      log::warn(kTarget,
                std::string("init_edge_runtime: canonical ip hint is not a valid SocketAddr, "
                            "skipping: ") +
                    e.what(),
                {{"canonical_key_id", hint.key_id}, {"destination", hint.destination}});
    }
  }
}

// The operator's canonical peers into the directory, waited for without the interpreter
// lock. The first refused peer stops the reseed; the ones before it stay written.
void reseed_canonical_peers(const Intake& in,
                            const std::vector<edge::assembly::CanonicalBootstrapPeer>& peers) {
  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    try {
      edge_bridge::run_async<bool>(*in.executor, [directory = in.directory, peers] {
        for (const auto& peer : peers) {
          try {
            directory->add_peer_record(peer.key_id, peer.pubkey_ed25519_base64, "agent",
                                       peer.transport_hint
                                           ? std::optional<std::string_view>(*peer.transport_hint)
                                           : std::nullopt);
          } catch (const records::FederationError& e) {
            throw std::runtime_error("reseed_canonical_bootstrap_peers: " + std::string(e.what()) +
                                     " (kind=" + std::string(e.kind_token()) + ")");
          }
          // The alias and notes are a courtesy: their failures leave the peer as it is.
          try {
            if (peer.alias) directory->update_peer_alias(peer.key_id, *peer.alias);
          } catch (const std::exception&) {
          }
          try {
            if (peer.description) directory->update_peer_notes(peer.key_id, *peer.description);
          } catch (const std::exception&) {
          }
        }
        return true;
      });
    } catch (const edge_bridge::BridgeDisconnected&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) raise_now(PyExc_RuntimeError, *failure);
}

}  // namespace

// The HTTPS transport from the checked options: the development pair minted into a fresh
// temporary directory (kept for the life of the process) when asked for, bearer tokens when a
// bearer secret was given, client certificates resolved through the edge's directory under
// mTLS. Client settings stay at their defaults (system roots, 30-second requests).
std::shared_ptr<edge::http::HttpsTransport> build_https_transport(
    const edge::assembly::HttpsParams& https, const Intake& in) {
  edge::http::HttpServerConfig server;
  server.listen_addr = (https.listen.v6 ? "[" + https.listen.host + "]" : https.listen.host) +
                       ":" + std::to_string(https.listen.port);
  if (https.dev_self_signed) {
    std::string dir = (std::filesystem::temp_directory_path() / "fenra-dev-cert-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
      raise_now(PyExc_RuntimeError, std::string("dev-cert tmpdir: ") + std::strerror(errno));
    }
    const bool unspecified = https.listen.host == "0.0.0.0" || https.listen.host == "::";
    std::array<std::uint8_t, 32> seed{};
    crypto::fill_random(seed);
    try {
      const edge::http::DevCertPaths pair = edge::http::generate_dev_self_signed(
          dir, in.federation_key_id, unspecified ? "localhost" : https.listen.host, seed);
      server.tls_cert_path = pair.cert_path;
      server.tls_key_path = pair.key_path;
    } catch (const std::exception& e) {
      raise_now(PyExc_RuntimeError, std::string("mint_dev_self_signed_pair: ") + e.what());
    }
  } else {
    server.tls_cert_path = *https.cert_path;
    server.tls_key_path = *https.key_path;
  }
  auto directory = std::make_shared<edge::StoreDirectoryVerifier>(in.directory);
  if (https.bearer_secret) server.bearer = edge::http::BearerSettings{std::nullopt, directory};
  if (https.mtls_required) server.directory = directory;
  server.mtls_required = https.mtls_required;
  server.dev_self_signed = https.dev_self_signed;
  try {
    return std::make_shared<edge::http::HttpsTransport>(std::move(server),
                                                        edge::http::HttpsClientSettings{},
                                                        edge::http::UrlMap{});
  } catch (const std::exception& e) {
    raise_now(PyExc_RuntimeError, std::string("HttpsTransport::new: ") + e.what());
  }
}

PyObject* init_edge_runtime(
    PyObject* engine, std::string identity_path, std::string listen_addr,
    std::vector<std::string> bootstrap_peers, std::uint64_t announce_interval_seconds,
    std::uint64_t local_epoch, std::string hybrid_policy,
    std::uint64_t soft_freshness_window_seconds, std::string agent_mode,
    PyObject* canonical_bootstrap_peers, std::optional<std::string> https_listen_addr,
    std::optional<std::string> https_tls_cert_path, std::optional<std::string> https_tls_key_path,
    bool https_mtls_required, PyObject* https_bearer_secret, bool https_dev_self_signed,
    bool disable_reticulum, PyObject* disk_budget_bytes, PyObject* trust_recursion_depth,
    std::optional<std::string> local_instance_name, std::string local_instance_role,
    std::optional<std::string> agent_occurrence_key_id,
    std::optional<std::string> transport_identity_keyring_dir, bool enable_transport,
    std::string transport_binding_enforcement, bool require_local_signer,
    std::string bundle_save_gate, PyObject* transit, std::optional<std::string> ifac_netname,
    std::optional<std::string> ifac_passphrase, PyObject* ifac_size, bool use_node_identity,
    std::optional<std::string> node_identity_dir, std::optional<std::string> node_keystore_alias,
    PyObject* baked_canonical_dials) {
  try {
    const std::vector<Ref> canonical = canonical_entries(canonical_bootstrap_peers);
    edge::assembly::InitOptions o;
    o.identity_path = std::move(identity_path);
    o.listen_addr = std::move(listen_addr);
    o.bootstrap_peers = std::move(bootstrap_peers);
    o.announce_interval_seconds = announce_interval_seconds;
    o.local_epoch = local_epoch;
    o.hybrid_policy = std::move(hybrid_policy);
    o.soft_freshness_window_seconds = soft_freshness_window_seconds;
    o.agent_mode = std::move(agent_mode);
    o.https_listen_addr = std::move(https_listen_addr);
    o.https_tls_cert_path = std::move(https_tls_cert_path);
    o.https_tls_key_path = std::move(https_tls_key_path);
    o.https_mtls_required = https_mtls_required;
    o.https_bearer_secret = optional_bytes(https_bearer_secret, "https_bearer_secret");
    o.https_dev_self_signed = https_dev_self_signed;
    o.disable_reticulum = disable_reticulum;
    o.disk_budget_bytes = optional_u64(disk_budget_bytes, "disk_budget_bytes");
    o.trust_recursion_depth = optional_depth(trust_recursion_depth);
    o.local_instance_name = std::move(local_instance_name);
    o.local_instance_role = std::move(local_instance_role);
    o.agent_occurrence_key_id = std::move(agent_occurrence_key_id);
    o.transport_identity_keyring_dir = std::move(transport_identity_keyring_dir);
    o.enable_transport = enable_transport;
    o.transport_binding_enforcement = std::move(transport_binding_enforcement);
    o.require_local_signer = require_local_signer;
    o.bundle_save_gate = std::move(bundle_save_gate);
    o.transit = optional_bool(transit, "transit");
    o.ifac_netname = std::move(ifac_netname);
    o.ifac_passphrase = std::move(ifac_passphrase);
    o.ifac_size = optional_u64(ifac_size, "ifac_size");
    o.use_node_identity = use_node_identity;
    o.node_identity_dir = std::move(node_identity_dir);
    o.node_keystore_alias = std::move(node_keystore_alias);
    o.baked_canonical_dials = optional_bool(baked_canonical_dials, "baked_canonical_dials");

    // The option checks, before anything of the engine is touched.
    edge::assembly::EarlyChecks early = edge::assembly::early_checks_head(o);
    const auto canonical_peers = read_canonical_peers(canonical);
    edge::assembly::early_checks_tail(o, early);

    // The engine's capsules, the federation key id, the gate and the signers.
    Intake in;
    take_runtime_executor_directory(engine, in);
    {
      Ref holder;
      in.backend = *static_cast<engine::capsules::QueueBackend*>(
          take_capsule(engine, "outbound_queue_capsule", tags::kOutboundQueueTag, holder));
      in.queue_capsule = std::move(holder);
    }
    {
      Ref holder;
      in.keyring = *static_cast<keyring::KeyringSignerHandle*>(
          take_capsule(engine, "keyring_signer_capsule", tags::kKeyringSignerTag, holder));
      in.keyring_capsule = std::move(holder);
    }
    take_trust_scoring(engine, in);
    derive_federation_key_id(engine, in);
    std::optional<edge::assembly::NodeIdentity> node;
    if (o.use_node_identity) node = open_node_identity(o, in);
    in.self_key_id = node ? node->key_id : in.federation_key_id;
    arm_deadmission_gate(engine, in.self_key_id);
    choose_signers(o.require_local_signer, o.use_node_identity, in);
    if (node) in.transport_signer = node->signer;

    // The addresses, the dial list and its canonical seeding, then the IFAC and shared-instance
    // checks.
    edge::assembly::Addresses addresses = edge::assembly::address_checks(o);
    DialSeeding seeding{retired_canonicals(in), &addresses.dials, 0};
    seed_canonical_hints(engine, seeding);
    if (o.baked_canonical_dials == std::optional<bool>(false)) {
      log::warn(
          kTarget,
          "init_edge_runtime: baked PRODUCTION canonical dials NOT seeded \u2014 a test trust "
          "root is active (or the caller said no). A node under a test anchor must not open "
          "TCP to a production address (FenraEdge#661). This MUST NOT appear in production.",
          {{"explicit", "Some(false)"}, {"test_trust_root_override", false}});
    }
    if (seeding.added == 0) {
      log::warn(
          kTarget,
          "init_edge_runtime: no NEW canonical ip dial seeded (already in bootstrap_peers, no "
          "canonical servers baked, or all retired). If the agent cannot reach the canonical "
          "mesh, check list_canonical_servers().");
    }
    const bool ifac_complete = edge::assembly::posture_checks(o);
    (void)ifac_complete;
    // Only a lease won by election has a heartbeat; a role given as server holds none.
    std::optional<records::SharedInstanceLease> won_lease;
    if (o.local_instance_name) {
      (void)elect_shared_instance(in, *o.local_instance_name, early.role, won_lease);
    }
    if (!canonical_peers.empty()) reseed_canonical_peers(in, canonical_peers);

    if (o.transport_identity_keyring_dir) {
      raise_now(PyExc_RuntimeError,
                "transport_identity_keyring_dir=" + *o.transport_identity_keyring_dir +
                    ": BlobTransportKeystore::platform(" + in.federation_key_id +
                    "): no platform transport keystore in this build");
    }
    (void)boot_load_bindings(in);
    // The mesh transport, unless disabled, and the node's own destination registered under
    // it; the mesh-only pieces below (the shared-instance heartbeat, the peer bundle store)
    // exist only with it.
    std::shared_ptr<edge::transport::MeshTransport> mesh;
    if (!o.disable_reticulum) {
      if (!in.transport_signer->pqc_signer()) {
        raise_now(
            PyExc_RuntimeError,
            "Reticulum transport requires a HYBRID federation signer, but the resolved "
            "transport identity has NO ML-DSA-65 (PQC) half. This node cannot mint the "
            "hybrid-signed SignedTransportDestination FenraEdge#393 item 2 requires, so every "
            "peer would drop its frames UNATTRIBUTED at the E3 gate \u2014 it would route and "
            "never root. The PQC half loads synchronously from the keystore's ml_dsa_65 seed "
            "(persist resolves it via local_signer_capsule().pqc_signer()), so this is a "
            "provisioning fault, not a boot race: ensure the node's keystore has its "
            "ML-DSA-65 seed \u2014 under persist v30.4.0 that is `<identity_dir>/ml_dsa_65.seed` "
            "for the Engine(..., identity_dir=, keystore_alias=) path, or the "
            "local_pqc_key_path pair for from_shared_with_local. (FenraEdge#458)");
      }
      try {
        auto mesh_config = edge::assembly::mesh_transport_config(o, addresses, in.federation_key_id);
        mesh_config.federation_signer = std::make_shared<const edge::transport::AnnounceSigner>(
            announce_signer(in));
        mesh_config.rooting_directory = edge::transport::rooting_directory_over(in.directory);
        // The own signed route, re-published on every periodic announce.
        mesh_config.route_signer =
            std::make_shared<const edge::transport::FederationSigner>(federation_signer(in));
        mesh_config.route_directory = edge::transport::directory_view(in.directory);
        // The operator's blackhole rules, kept in the engine's directory and reached through
        // the capsule proxy, bar sends to the destinations they name; the edge's pruner
        // expires them through the transport.
        mesh_config.blackhole_store = edge::transport::blackhole_store_over(in.directory);
        mesh = std::make_shared<edge::transport::MeshTransport>(std::move(mesh_config));
      } catch (const std::exception& e) {
        raise_now(PyExc_RuntimeError, std::string("ReticulumTransport::new: ") + e.what());
      }
      if (o.agent_occurrence_key_id) register_self_at_login(in, *mesh, *o.agent_occurrence_key_id);
    }
    // The HTTPS transport runs beside the mesh or alone, whenever a listen address was given.
    std::shared_ptr<edge::http::HttpsTransport> https;
    if (early.https) https = build_https_transport(*early.https, in);

    auto built = std::make_unique<BuiltEdge>();
    edge::assembly::AgentPresets presets;
    edge::assembly::EdgeParts parts;
    parts.config = edge::assembly::edge_config_for(early, o, presets);
    parts.directory = in.directory;
    parts.queue = edge::assembly::outbound_queue_of(in.backend);
    parts.author_signer = in.author_signer;
    parts.trust_scoring = in.trust_scoring;
    if (mesh) parts.transports.push_back(mesh);
    if (https) parts.transports.push_back(std::move(https));
    parts.federation_key_id = in.federation_key_id;
    // Peers' chunk and content fetches are answered from the engine's blob store, over the
    // same backend the outbound queue lives on.
    parts.blob_chunk_source = edge::blob_storage_chunk_source(edge::assembly::blob_storage_of(in.backend),
                                                              nullptr, in.directory);
    if (won_lease && mesh) {
      // Runs on a thread of the engine's runtime until the Edge is stopped, which waits for it.
      const std::chrono::milliseconds cadence = edge::assembly::shared_instance_heartbeat_cadence();
      built->spawn_heartbeat(*in.runtime.get(), in.directory, *won_lease, cadence);
      const std::string every = cadence.count() % 1000 == 0
                                    ? std::to_string(cadence.count() / 1000) + "s"
                                    : std::to_string(cadence.count()) + "ms";
      log::info(kTarget, "Reticulum shared-instance heartbeat task spawned (" + every + " cadence)",
                {{"instance_name", won_lease->instance_name}});
    }
    built->built.emplace(edge::assembly::build_edge(std::move(parts)));
    built->mesh = std::move(mesh);
    built->in = std::move(in);
    // An edge over no transport has nothing to listen on or dispatch to: no transport runtime
    // and no run loop then.
    if (!built->built->transports().empty()) {
      built->transport_runtime = build_transport_runtime();
      built->start();
    }
    std::shared_ptr<EdgeState> state = std::move(built);
    install_current_edge(state);
    return wrap_edge(std::move(state));
  } catch (const Raised&) {
    return nullptr;
  } catch (const edge_bridge::BridgeDisconnected& e) {
    return raise_internal_failure(e.what());
  } catch (const InitRefusal& refusal) {
    PyObject* cls = refusal.kind() == InitRefusal::Kind::Value  ? PyExc_ValueError
                    : refusal.kind() == InitRefusal::Kind::Type ? PyExc_TypeError
                                                                : PyExc_RuntimeError;
    PyErr_SetString(cls, refusal.what());
    return nullptr;
  }
}

}  // namespace fenra::py::edge_module
