// fenra_lens_core.install_ret_relay and RetRelay: a relay on a mesh transport of its own, over
// the process engine, reporting the transport identity's public keys (the host hands them to its
// engine's local_identity_aggregate) and the destination peers dial.
//
// Lock: the start and the shutdown wait on the engine's runtime with the interpreter lock
// released, as install_node does (lens_node.cpp). The getters read values fixed at start.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/lens/relay.hpp"
#include "fenra/server/http/socket_address.hpp"
#include "lens/lens_handle.hpp"
#include "lens/lens_py.hpp"

namespace fenra::py::lens {

namespace {

// One text for both ways shutdown() can find no engine to run on. It matches the message
// process_engine() gives when the engine gave up its runtime.
constexpr const char* kRuntimeGone = "persist runtime handle not available";

// What a RetRelay object holds. install_ret_relay fills the strings before the handle exists and
// no method here writes them afterwards, so the getters read them without the mutex. Only runtime
// changes later, when shutdown empties it.
struct RetRelayState {
  std::string x25519_b64;
  std::string ed25519_b64;
  std::string listen_addr;
  std::optional<std::string> destination_hex;
  std::mutex mutex;  // guards runtime; a second shutdown waits for the first, then finds none
  std::optional<fenra::lens::RelayRuntime> runtime;
};

PyObject* g_ret_relay_type = nullptr;

// The reference is good only while self keeps its share of the state. That suits the getters,
// which hold the interpreter lock throughout; shutdown lets the lock go and so takes a shared_ptr
// instead.
RetRelayState& state_of(PyObject* self) { return *held_by<RetRelayState>(self); }

PyObject* ret_relay_repr(PyObject* self) {
  const std::string text = "RetRelay(listen=" + state_of(self).listen_addr + ", <running>)";
  return from_string(text);
}

PyObject* pubkeys(PyObject* self, PyObject*) {
  const RetRelayState& s = state_of(self);
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  Ref x = Ref::steal(from_string(s.x25519_b64));
  Ref ed = Ref::steal(from_string(s.ed25519_b64));
  // Both strings are tested before either is stored, so no null value reaches the dict call.
  // PyDict_SetItemString takes references of its own, so x and ed still drop theirs on return, and
  // the half-filled dict is freed on failure.
  if (!x || !ed || PyDict_SetItemString(dict.get(), "x25519_pub_base64", x.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "ed25519_pub_base64", ed.get()) < 0) {
    return nullptr;
  }
  return dict.release();
}

PyObject* x25519_b64(PyObject* self, PyObject*) { return from_string(state_of(self).x25519_b64); }
PyObject* ed25519_b64(PyObject* self, PyObject*) { return from_string(state_of(self).ed25519_b64); }
PyObject* dest_hash_hex(PyObject* self, PyObject*) {
  return from_optional_string(state_of(self).destination_hex);
}
PyObject* listen_addr(PyObject* self, PyObject*) { return from_string(state_of(self).listen_addr); }

PyObject* ret_relay_shutdown(PyObject* self, PyObject*) {
  // A share of its own keeps the state, and the mutex inside it, alive while other Python threads
  // run and may drop the object.
  std::shared_ptr<RetRelayState> state = held_by<RetRelayState>(self);
  std::shared_ptr<const engine::EngineHandle> engine = process_engine();
  if (!engine) {
    // process_engine() has already set a RuntimeError with one of two texts. It is cleared so that
    // the caller sees the single text above in both cases.
    PyErr_Clear();
    return raise_text(PyExc_RuntimeError, kRuntimeGone);
  }
  // No Python exception may be set without the interpreter lock, so a failure is kept here as a
  // C++ value and raised once GilRelease has gone out of scope.
  std::optional<std::string> relay_error;
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      engine->run([&] {
        // Locked only after the interpreter lock is released: a second caller waiting here would
        // otherwise stop every Python thread until the first shutdown ended.
        std::lock_guard lock(state->mutex);
        // The slot is emptied before the shutdown runs. If shutdown() throws, a later call finds
        // nothing to stop and returns None rather than trying the same runtime twice.
        std::optional<fenra::lens::RelayRuntime> runtime = std::exchange(state->runtime, {});
        if (runtime) runtime->shutdown();
      });
    } catch (const fenra::lens::RelayError& e) {
      relay_error = e.what();
    } catch (...) {
      failure = capture_current_exception();
    }
    // Dropped while still unlocked, because this may be the last share and the engine's teardown
    // would then run here.
    engine.reset();
  }
  if (relay_error) return raise_text(PyExc_RuntimeError, "ret_relay shutdown: " + *relay_error);
  if (failure) return raise(*failure);
  Py_RETURN_NONE;
}

// In each doc text the part before "--" becomes the method's __text_signature__ and the rest its
// __doc__. The null row ends the table.
PyMethodDef kRetRelayMethods[] = {
    {"transport_identity_pubkeys", pubkeys, METH_NOARGS,
     "transport_identity_pubkeys($self)\n--\n\n"
     "{\"x25519_pub_base64\": ..., \"ed25519_pub_base64\": ...}: the transport identity's public "
     "keys, in the same keys and form as Edge.transport_identity_pubkeys."},
    {"transport_x25519_pubkey_b64", x25519_b64, METH_NOARGS,
     "transport_x25519_pubkey_b64($self)\n--\n\n"
     "The transport X25519 public key, standard base64: the reticulum_x25519_pubkey_b64 input "
     "of Engine.local_identity_aggregate."},
    {"transport_ed25519_pubkey_b64", ed25519_b64, METH_NOARGS,
     "transport_ed25519_pubkey_b64($self)\n--\n\n"
     "The transport Ed25519 public key, standard base64: the reticulum_ed25519_pubkey_b64 input "
     "of Engine.local_identity_aggregate."},
    {"reticulum_dest_hash_hex", dest_hash_hex, METH_NOARGS,
     "reticulum_dest_hash_hex($self)\n--\n\n"
     "The destination hash peers resolve to reach this lens (32 lower-case hex characters), or "
     "None."},
    {"ret_listen_addr", listen_addr, METH_NOARGS,
     "ret_listen_addr($self)\n--\n\n"
     "The TCP socket address the transport's TCP server interface is bound to."},
    {"shutdown", ret_relay_shutdown, METH_NOARGS,
     "shutdown($self)\n--\n\nShut the relay's edge down and wait for it. Idempotent."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* kRetRelayDoc =
    "Handle to a running RET-native relay: carries the transport public keys (the inputs of the "
    "engine's local_identity_aggregate) and an orderly shutdown().";

}  // namespace

// A running relay is signalled and waited for as its handle goes.
PyObject* ret_relay_type() {
  return handle_type<RetRelayState>(g_ret_relay_type, "fenra_lens_core.RetRelay", ret_relay_repr,
                                    kRetRelayMethods, kRetRelayDoc);
}

// Works in a fixed order: argument types, then the process engine, then the addresses, then the
// start. So a missing engine is reported before a malformed address, and nothing has been started
// when either is refused.
PyObject* install_ret_relay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature s(
      "install_ret_relay(key_id, seed_dir, ret_identity_path, ret_listen_addr, "
      "ret_bootstrap_peers=...)");
  BoundArgs b;
  if (!bind(s, args, nargs, kwnames, b)) return nullptr;
  constexpr const char* fn = "install_ret_relay";
  fenra::lens::MeshRelaySettings settings;
  std::string listen_text;
  std::vector<std::string> peer_texts;
  // The chain stops at the first argument that fails to convert, leaving that converter's
  // exception as the one raised. b[4] is null when ret_bootstrap_peers was left out, which leaves
  // the peer list empty.
  if (!to_string(fn, "key_id", b[0], settings.key_id) ||
      !to_string(fn, "seed_dir", b[1], settings.seed_dir) ||
      !to_string(fn, "ret_identity_path", b[2], settings.identity_path) ||
      !to_string(fn, "ret_listen_addr", b[3], listen_text) ||
      (b[4] != nullptr && !to_string_sequence(fn, "ret_bootstrap_peers", b[4], peer_texts))) {
    return nullptr;
  }
  std::shared_ptr<const engine::EngineHandle> engine = process_engine();
  if (!engine) return nullptr;
  std::string reason;
  const std::optional<server::http::SocketAddress> listen =
      server::http::SocketAddress::parse(listen_text, &reason);
  if (!listen) {
    return raise_text(PyExc_ValueError, "invalid ret_listen_addr " + listen_text + ": " + reason);
  }
  // The parsed ip carries no brackets, so an IPv6 listener gets them back: "[::1]:4242" becomes
  // listen_ip "[::1]" and port 4242. Bootstrap peers below are passed on with the bare ip.
  settings.listen_ip = listen->v6 ? "[" + listen->ip + "]" : listen->ip;
  settings.listen_port = listen->port;
  for (const std::string& text : peer_texts) {
    const std::optional<server::http::SocketAddress> peer =
        server::http::SocketAddress::parse(text, &reason);
    if (!peer) {
      return raise_text(PyExc_ValueError, "invalid bootstrap peer " + text + ": " + reason);
    }
    settings.bootstrap_peers.emplace_back(peer->ip, peer->port);
  }

  std::optional<fenra::lens::MeshRelay> started;
  std::optional<std::string> relay_error;
  std::optional<PendingError> failure;
  {
    GilRelease unlocked;
    try {
      started.emplace(engine->run([&] { return fenra::lens::start_mesh_relay(engine, settings); }));
    } catch (const fenra::lens::RelayError& e) {
      relay_error = e.what();
    } catch (...) {
      failure = capture_current_exception();
    }
    engine.reset();
  }
  // Past these two checks started holds a value, since each way the start can throw fills one of
  // them.
  if (relay_error) return raise_text(PyExc_RuntimeError, "ret_relay: " + *relay_error);
  if (failure) return raise(*failure);

  auto state = std::make_shared<RetRelayState>();
  state->x25519_b64 = base::base64_encode(started->x25519_public);
  state->ed25519_b64 = base::base64_encode(started->ed25519_public);
  state->listen_addr = listen->to_string();
  if (started->destination) state->destination_hex = base::hex_encode(*started->destination);
  // No lock is needed yet: the state is not reachable from any other thread until the handle below
  // is returned.
  state->runtime.emplace(std::move(started->runtime));
  return new_handle<RetRelayState>(ret_relay_type(), std::move(state));
}

}  // namespace fenra::py::lens
