// Construction's intake of the engine: the capsules the proxy and the executor read in place,
// the trust scoring, the federation key id, the node identity, the de-admission gate and the
// signers the edge signs with.

#include "edge/init_steps.hpp"

namespace fenra::py::edge_module {

namespace {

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

}  // namespace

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

}  // namespace fenra::py::edge_module
