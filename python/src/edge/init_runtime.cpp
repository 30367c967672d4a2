// init_edge_runtime: the option checks, the intake of the engine's capsules, the node's signers
// and the transport bring-up, in the order the edge's construction runs them.
//
// Threads: everything here runs on the calling Python thread with the interpreter lock held,
// except the waits on the engine's runtime (the federation key read, the directory reads),
// which release it. The engine's methods are called with the lock held.

#include "edge/init_steps.hpp"
#include "fenra/keyring/transport_keystore.hpp"

namespace fenra::py::edge_module {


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

namespace {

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
    PyObject* baked_canonical_dials, std::string cohort_scope_enforcement) {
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
    o.cohort_scope_enforcement = std::move(cohort_scope_enforcement);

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
    // The elected role becomes the mesh transport's Local interface: the winner serves the
    // instance, every other process of the name joins it.
    std::optional<edge::transport::LocalInterfaceEntry> local_interface;
    if (o.local_instance_name) {
      local_interface = edge::transport::LocalInterfaceEntry{
          *o.local_instance_name,
          elect_shared_instance(in, *o.local_instance_name, early.role, won_lease)};
    }
    if (!canonical_peers.empty()) reseed_canonical_peers(in, canonical_peers);

    // The transport identity kept in the platform's secret-blob storage instead of a file.
    std::shared_ptr<keyring::TransportKeystore> transport_keystore;
    if (o.transport_identity_keyring_dir) {
      try {
        transport_keystore = keyring::BlobTransportKeystore::platform(
            in.federation_key_id, *o.transport_identity_keyring_dir);
      } catch (const std::exception& e) {
        raise_now(PyExc_RuntimeError,
                  "transport_identity_keyring_dir=" + *o.transport_identity_keyring_dir +
                      ": BlobTransportKeystore::platform(" + in.federation_key_id +
                      "): " + e.what());
      }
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
        mesh_config.transport_keystore = transport_keystore;
        if (local_interface) mesh_config.local_interfaces.push_back(*local_interface);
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
    for (const auto& peer : canonical_peers) parts.canonical_bootstrap_peers.push_back(peer.key_id);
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
