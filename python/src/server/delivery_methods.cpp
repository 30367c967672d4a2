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

}  // namespace

std::uint64_t start_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                        bool announce_logger,
                                        const std::optional<std::uint32_t>& worker_threads) {
  GilRelease unlocked;
  return server::start_federation_delivery(widen(cadence_seconds), announce_logger,
                                           widen(worker_threads));
}

std::uint64_t reprime_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                          bool announce_logger) {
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
