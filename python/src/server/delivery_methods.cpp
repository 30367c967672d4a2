#include "server/delivery_methods.hpp"

#include <vector>

#include "binding/convert.hpp"
#include "binding/errors.hpp"
#include "binding/frame_server.hpp"
#include "binding/pending_error.hpp"
#include "binding/ref.hpp"
#include "edge/edge_state.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/server/federation_delivery.hpp"

namespace fenra::py::server_module {

namespace {

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// Registers the host's Edge (lock held). None registers nothing.
void register_edge(const char* fn, PyObject* edge) {
  if (edge == nullptr || edge == Py_None) return;
  Ref module = Ref::steal(PyImport_ImportModule("fenra_edge"));
  if (!module) throw PythonErrorSet{};
  Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "Edge"));
  if (!type) throw PythonErrorSet{};
  const int is_edge = PyObject_IsInstance(edge, type.get());
  if (is_edge < 0) throw PythonErrorSet{};
  if (is_edge == 0) {
    PyErr_Format(PyExc_TypeError, "%s: argument 'edge' must be a fenra_edge.Edge or None", fn);
    throw PythonErrorSet{};
  }
  try {
    server::register_embedded_edge(edge_module::state_of(edge)->edge());
  } catch (const PendingError& error) {
    raise(error);
    throw PythonErrorSet{};
  }
}

}  // namespace

std::uint64_t start_federation_delivery(PyObject* edge,
                                        const std::optional<std::uint32_t>& cadence_seconds,
                                        bool announce_logger,
                                        const std::optional<std::uint32_t>& worker_threads) {
  register_edge("start_federation_delivery", edge);
  GilRelease unlocked;
  return server::start_federation_delivery(widen(cadence_seconds), announce_logger,
                                           widen(worker_threads));
}

std::uint64_t reprime_federation_delivery(PyObject* edge,
                                          const std::optional<std::uint32_t>& cadence_seconds,
                                          bool announce_logger) {
  register_edge("reprime_federation_delivery", edge);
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
