#include "server/delivery_methods.hpp"

#include <vector>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/frame_server.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "fenra/server/federation_delivery.hpp"

namespace fenra::py::server_module {

namespace {

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Run by the interpreter's exit hooks, which come before it drops its modules: delivery stops
// while the engine and the edge it runs on are still alive, so none of its threads (the
// reconcile loop, the replication rounds and responders) is left running while they are torn
// down or while the process's exit destroys its statics.
PyObject* stop_delivery_at_exit(PyObject*, PyObject*) {
  {
    GilRelease unlocked;
    server::stop_federation_delivery();
  }
  Py_RETURN_NONE;
}

PyMethodDef kStopAtExit = {"stop_federation_delivery", stop_delivery_at_exit, METH_NOARGS,
                           nullptr};

bool g_exit_hook_registered = false;  // guarded by the interpreter lock

// Registers the stop once per process, before the first start can leave anything running.
void register_exit_stop() {
  if (g_exit_hook_registered) return;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) throw PythonErrorSet{};
  Ref hook = Ref::steal(PyCFunction_NewEx(&kStopAtExit, nullptr, nullptr));
  if (!hook) throw PythonErrorSet{};
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) throw PythonErrorSet{};
  g_exit_hook_registered = true;
}

}  // namespace

std::uint64_t start_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                        bool announce_logger,
                                        const std::optional<std::uint32_t>& worker_threads) {
  register_exit_stop();
  GilRelease unlocked;
  return server::start_federation_delivery(widen(cadence_seconds), announce_logger,
                                           widen(worker_threads));
}

std::uint64_t reprime_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                          bool announce_logger) {
  register_exit_stop();  // a reprime before any start is a start
  GilRelease unlocked;
  return server::reprime_federation_delivery(widen(cadence_seconds), announce_logger);
}

std::string author_federation_consent(const std::string& peer_key_id,
                                      PyObject* attestation_prefixes, bool analyze) {
  std::optional<std::vector<std::string>> prefixes;
  if (attestation_prefixes != nullptr && attestation_prefixes != Py_None) {
    std::vector<std::string> items;
    if (!to_string_sequence("author_federation_consent", "attestation_prefixes",
                            attestation_prefixes, items)) {
      throw PythonErrorSet{};
    }
    prefixes = std::move(items);
  }
  GilRelease unlocked;
  return server::author_federation_consent(peer_key_id, prefixes, analyze);
}

}  // namespace fenra::py::server_module
