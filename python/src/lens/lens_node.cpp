// The lens's relay roles from Python: install_relay attaches the trace batch handler to an Edge
// the host built; install_node brings up a relay edge of the lens's own plus the read API and
// hands back a LensNode whose shutdown() drains and stops both, once.
//
// Lock: every wait on the engine's runtime (the attach, the start-up, the shutdown, the release
// of a node dropped without shutdown) happens with the interpreter lock released. The runtime's
// workers run the edge's callbacks, among them Python handlers an Edge carries, and those take
// the lock; holding it while waiting for them would deadlock. The lock is held again only to
// read arguments and build results.

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_state.hpp"
#include "fenra/edge/transport/http/http_transport.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/lens/node.hpp"
#include "fenra/lens/relay.hpp"
#include "lens/lens_handle.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

namespace {

constexpr const char* kNoEngine =
    "persist Engine not initialized \xe2\x80\x94 construct fenra_persist.Engine first";
constexpr const char* kRuntimeGone = "persist runtime handle not available";
constexpr std::chrono::seconds kRelayRequestTimeout{30};

// The native state of an Edge argument; null with TypeError (naming `param` and the class) or
// the closed-edge RuntimeError set.
std::shared_ptr<edge_module::EdgeState> edge_argument(PyObject* value, const char* fn,
                                                      const char* param) {
  PyObject* type = edge_module::edge_class();
  if (type == nullptr) return nullptr;
  const int is = PyObject_IsInstance(value, type);
  if (is < 0) return nullptr;
  if (is == 0) {
    argument_type_error(fn, param, "Edge", value);
    return nullptr;
  }
  try {
    return edge_module::state_of(value);
  } catch (const PendingError& e) {
    raise(e);
    return nullptr;
  }
}

// Lets `state` go without the lock: the last share of a closed edge stops its transports.
void release_edge(std::shared_ptr<edge_module::EdgeState> state) {
  if (!state) return;
  GilRelease unlocked;
  state.reset();
}

}  // namespace

std::shared_ptr<const engine::EngineHandle> process_engine() {
  std::optional<engine::EngineHandle> handle =
      without_gil([] { return engine::EngineHandle::current(); });
  if (!handle) {
    raise_text(PyExc_RuntimeError, kNoEngine);
    return nullptr;
  }
  if (!handle->has_runtime()) {
    raise_text(PyExc_RuntimeError, kRuntimeGone);
    return nullptr;
  }
  return std::make_shared<const engine::EngineHandle>(std::move(*handle));
}

// ---- install_relay ----------------------------------------------------------------------------

PyObject* install_relay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature s("install_relay(edge)");
  BoundArgs b;
  if (!bind(s, args, nargs, kwnames, b)) return nullptr;
  std::shared_ptr<edge_module::EdgeState> state = edge_argument(b[0], "install_relay", "edge");
  if (!state) return nullptr;
  std::shared_ptr<const engine::EngineHandle> engine = process_engine();
  if (!engine) {
    release_edge(std::move(state));
    return nullptr;
  }
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      engine->run([&] { (void)fenra::lens::attach_trace_batch_handler(engine, state->edge()); });
    } catch (...) {
      failure = capture_current_exception();
    }
    state.reset();
    engine.reset();
  }
  if (failure) return raise(*failure);
  Py_RETURN_NONE;
}

// ---- LensNode ---------------------------------------------------------------------------------

namespace {

using Node = fenra::lens::LensNode;

PyObject* g_node_type = nullptr;

PyObject* node_repr(PyObject*) { return PyUnicode_FromString("LensNode(<running>)"); }

PyObject* node_shutdown(PyObject* self, PyObject*) {
  std::shared_ptr<Node> node = held_by<Node>(self);
  // The runtime handle comes first: without it the node is left as it was.
  std::shared_ptr<const engine::EngineHandle> engine = process_engine();
  if (!engine) {
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();
      raise_text(PyExc_RuntimeError, kRuntimeGone);
    }
    return nullptr;
  }
  std::optional<std::string> node_error;
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      engine->run([&] { node->shutdown(); });
    } catch (const fenra::lens::NodeError& e) {
      node_error = e.what();
    } catch (...) {
      failure = capture_current_exception();
    }
    engine.reset();
  }
  if (node_error) return raise_text(PyExc_RuntimeError, *node_error);
  if (failure) return raise(*failure);
  Py_RETURN_NONE;
}

PyMethodDef kNodeMethods[] = {
    {"shutdown", node_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\n"
     "Shut down the node's Edge relay and HTTP read-API server.\n\n"
     "Idempotent: a second call after the first is a no-op."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kNodeDoc =
    "Handle to a running lens node (relay + read API), returned by install_node. Its one "
    "method, shutdown(), drains the read API, then stops the relay.";

// A running node's parts go with its handle: the read API stops without drain events and the
// relay's run loop is signalled and waited for.
PyObject* node_type() {
  return handle_type<Node>(g_node_type, "fenra_lens_core.LensNode", node_repr, kNodeMethods,
                           kNodeDoc);
}

}  // namespace

PyObject* lens_node_type() { return node_type(); }

// ---- install_node -----------------------------------------------------------------------------

PyObject* install_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature s(
      "install_node(engine, listen_addr, peer_acl, upstream, _retention, scoring, ux)");
  BoundArgs b;
  if (!bind(s, args, nargs, kwnames, b)) return nullptr;
  constexpr const char* fn = "install_node";
  // Only the type matters: the Edge is held for the call, the engine is the process's.
  std::shared_ptr<edge_module::EdgeState> edge = edge_argument(b[0], fn, "engine");
  if (!edge) return nullptr;
  std::string listen_text;
  std::vector<std::string> upstream;
  const PeerAclValue* acl = nullptr;
  const ScoringConfigValue* scoring = nullptr;
  const UxConfigValue* ux = nullptr;
  if (!to_string(fn, "listen_addr", b[1], listen_text) ||
      (acl = peer_acl_of(b[2], fn, "peer_acl")) == nullptr ||
      !to_string_sequence(fn, "upstream", b[3], upstream) ||
      (scoring = scoring_config_of(b[5], fn, "scoring")) == nullptr ||
      (ux = ux_config_of(b[6], fn, "ux")) == nullptr) {
    release_edge(std::move(edge));
    return nullptr;
  }
  std::shared_ptr<const engine::EngineHandle> engine = process_engine();
  if (!engine) {
    release_edge(std::move(edge));
    return nullptr;
  }
  std::string parse_error;
  const std::optional<server::http::SocketAddress> listen_addr =
      server::http::SocketAddress::parse(listen_text, &parse_error);
  if (!listen_addr) {
    release_edge(std::move(edge));
    return raise_text(PyExc_ValueError, "invalid listen_addr " + listen_text + ": " + parse_error);
  }

  fenra::lens::NodeSettings settings;
  settings.listen_addr = *listen_addr;
  settings.read_api.api_root = ux->api_root;
  settings.read_api.web_root = ux->web_root;
  if (acl->kind == PeerAclValue::Kind::kAllowList) {
    settings.read_api.peer_acl = {fenra::lens::PeerAcl::Kind::AllowList, acl->allow_list};
  }
  settings.read_api.vantrel_calibration_version = scoring->vantrel_calibration_version;
  // One peer table entry per distinct upstream text.
  edge::http::UrlMap peers;
  for (const std::string& text : std::set<std::string>(upstream.begin(), upstream.end())) {
    peers.emplace(text, "");
  }
  settings.relay_transport = [peers](const server::http::SocketAddress& addr) {
    return std::make_shared<edge::http::HttpTransport>(
        addr.to_string(), peers,
        std::chrono::duration_cast<std::chrono::milliseconds>(kRelayRequestTimeout));
  };

  std::unique_ptr<fenra::lens::LensNode> node;
  std::optional<std::string> node_error;
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      node = engine->run([&] { return fenra::lens::start_node(engine, settings); });
    } catch (const fenra::lens::NodeError& e) {
      node_error = e.what();
    } catch (...) {
      failure = capture_current_exception();
    }
    engine.reset();
    edge.reset();
  }
  if (node_error) return raise_text(PyExc_RuntimeError, *node_error);
  if (failure) return raise(*failure);

  return new_handle<Node>(node_type(), std::move(node));
}

}  // namespace fenra::py::lens
