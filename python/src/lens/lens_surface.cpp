// register_lens_core: the lens surface put on a module object, item by item (functions, then
// classes, then constants). fenra_lens_core runs it from its initializer and fenra_server's
// module runs it again on its own object; the class objects are created once per process, so
// both modules hand out the same classes.

#include "binding/ref.hpp"
#include "fenra/engine/trace/scrub_walk.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py {

namespace {

// The first query (or scrub that needs it) loads the process-wide named-entity backend, which
// may read a model from disk: the lock is released meanwhile.
PyObject* ner_is_configured(PyObject*, PyObject*) {
  // A null backend means none is configured. Only the lookup runs unlocked; the bool object is
  // made after the lock is back.
  const bool configured = without_gil([] { return engine::trace::ner_backend() != nullptr; });
  return PyBool_FromLong(configured ? 1 : 0);
}

// CPython splits such a text at "--": what stands before it becomes __text_signature__, the rest
// __doc__. This works only while the text opens with the function's own name and a parenthesis, so
// renaming a table entry means changing its text as well.
constexpr const char* kNerDoc =
    "ner_is_configured()\n--\n\n"
    "True when the process-wide named-entity scrubber backend is configured. A deployed lens "
    "gates full_traces scrubbing on it.";

constexpr const char* kProcessDoc =
    "process_trace_batch(engine, events, batch_timestamp, consent_timestamp=None, "
    "trace_level=..., correlation_metadata=None)\n--\n\n"
    "Turn a batch of trace JSON texts into signed detection events that the host engine "
    "verifies and stores (engine.local_sign_hybrid, engine.put_detection_event). A trace that "
    "fails is skipped with one line on standard error. Returns {batch_id, traces_received, "
    "traces_processed, detections}.";

constexpr const char* kInstallRelayDoc =
    "install_relay(edge)\n--\n\n"
    "Attach the lens's trace batch handler to an Edge the host built with init_edge_runtime: "
    "trace batches that peers send to the edge's key id are verified and stored in the process "
    "engine, as they arrived. The edge stays as the host built it; each call adds one more "
    "attachment. Raises RuntimeError when no fenra_persist.Engine is open.";

// The escaped bytes are the UTF-8 form of a dash. A hex escape in C++ runs on for as long as hex
// digits follow, so the space after \x94 is needed; a letter such as "a" placed there would be
// read into the escape.
constexpr const char* kInstallNodeDoc =
    "install_node(engine, listen_addr, peer_acl, upstream, _retention, scoring, ux)\n--\n\n"
    "Start lens-core in **node mode** \xe2\x80\x94 relay + UX read API.\n\n"
    "The HTTP read API binds listen_addr (an IP address and port, IPv6 in brackets); the relay's "
    "edge transport binds the same address with the port one higher (saturating at 65535). Both "
    "run on the process fenra_persist.Engine, which must be SQLite-backed; `engine` is the "
    "host's Edge, held for the call only. The relay signs as \"fenra-node-v0.4\" with the seed "
    "in /tmp/fenra-node-v0.4-seed, which must exist.\n\n"
    "    node = install_node(edge, \"127.0.0.1:8080\", PeerAcl(), [], retention,\n"
    "                        ScoringConfig(), UxConfig())\n"
    "    ...\n"
    "    node.shutdown()  # a coroutine in name only: it blocks until both parts stopped\n\n"
    "_retention is ignored. Raises RuntimeError when no Engine is open, when the persist runtime "
    "handle is not available, and \"node mode: ...\" when the relay or the HTTP server fails "
    "to start; ValueError for a listen_addr that is not a socket address.";

constexpr const char* kInstallRetRelayDoc =
    "install_ret_relay(key_id, seed_dir, ret_identity_path, ret_listen_addr, "
    "ret_bootstrap_peers=...)\n--\n\n"
    "Start the lens in Reticulum-native relay mode: an edge of its own whose one transport is a "
    "Reticulum transport with a TCP server interface on ret_listen_addr (an IP socket address, "
    "IPv6 in brackets) and a TCP client interface per bootstrap peer. The transport identity is "
    "loaded from ret_identity_path, or made there on first use. The relay signs as key_id with "
    "the seed in seed_dir (\"ed25519.seed\", optionally \"ml_dsa_65.seed\"); trace batches "
    "sent to it are stored in the process fenra_persist.Engine, which must be SQLite-backed.\n\n"
    "Returns a RetRelay. Raises ValueError for an address that is not an IP socket address and "
    "RuntimeError \"ret_relay: ...\" when the relay cannot start.";

// The flags tell CPython the true parameter list of each fastcall function, which is why the
// pointer may be cast to PyCFunction; flag and function must change together. The function objects
// keep a pointer to their row, so the table has to outlive them, as a static array does.
PyMethodDef kLensFunctions[] = {
    {"process_trace_batch",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lens::process_trace_batch)),
     METH_FASTCALL | METH_KEYWORDS, kProcessDoc},
    {"ner_is_configured", ner_is_configured, METH_NOARGS, kNerDoc},
    {"install_relay",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lens::install_relay)),
     METH_FASTCALL | METH_KEYWORDS, kInstallRelayDoc},
    {"install_node",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lens::install_node)),
     METH_FASTCALL | METH_KEYWORDS, kInstallNodeDoc},
    {"install_ret_relay",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lens::install_ret_relay)),
     METH_FASTCALL | METH_KEYWORDS, kInstallRetRelayDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stops at the first item that fails and leaves the exception set; names added before it stay on
// the module. In fenra_server._native this runs before the engine surface is registered on the
// same module, so a name set by both would end up with the engine's value.
int register_lens_core(PyObject* module) {
  for (PyMethodDef* def = kLensFunctions; def->ml_name != nullptr; ++def) {
    // The module is bound as the function's self, and the null module name leaves __module__ as
    // None. Function objects are made anew for each module, unlike the classes.
    Ref function = Ref::steal(PyCFunction_NewEx(def, module, nullptr));
    // PyModule_AddObjectRef takes a reference of its own, so the Ref drops the one from creation
    // whether or not the call succeeds.
    if (!function || PyModule_AddObjectRef(module, def->ml_name, function.get()) < 0) return -1;
  }
  // Pairs each Python name with the function that yields the class, not with the class itself, so
  // a failure stops the loop before later classes are asked for.
  const std::pair<const char*, PyObject* (*)()> classes[] = {
      {"LensClient", lens::lens_client_type}, {"EgressFilter", lens::egress_filter_type},
      {"PeerAcl", lens::peer_acl_type},       {"ScoringConfig", lens::scoring_config_type},
      {"UxConfig", lens::ux_config_type},     {"LensNode", lens::lens_node_type},
      {"RetRelay", lens::ret_relay_type},
  };
  for (const auto& [name, make] : classes) {
    // A borrowed pointer, so it is not wrapped in a Ref: dropping a reference here would take one
    // that belongs to the process-wide slot. On null the exception is already set.
    PyObject* type = make();
    if (type == nullptr || PyModule_AddObjectRef(module, name, type) < 0) return -1;
  }
  // The first two are str and the third is int, so Python code has to compare them with values of
  // the matching type.
  if (PyModule_AddStringConstant(module, "PROJECTION_VERSION", "crc-v1") < 0 ||
      PyModule_AddStringConstant(module, "AXIS_CALIBRATION_VERSION", "crc-v2") < 0 ||
      PyModule_AddIntConstant(module, "VANTREL_AXIS_CALIBRATION_VERSION", 2) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace fenra::py
