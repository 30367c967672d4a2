#pragma once

// The module functions of federation delivery for an embedding host (bindings in
// bindings/server_module.toml): the edge object the host built is registered before delivery
// starts; the rest take plain values.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/server/federation_delivery.hpp"

namespace fenra::py::server_module {

// Lock held: registers `edge` (None leaves the slot as it is), then releases the lock for the
// start.
std::uint64_t start_federation_delivery(PyObject* edge,
                                        const std::optional<std::uint32_t>& cadence_seconds,
                                        bool announce_logger,
                                        const std::optional<std::uint32_t>& worker_threads);
std::uint64_t reprime_federation_delivery(PyObject* edge,
                                          const std::optional<std::uint32_t>& cadence_seconds,
                                          bool announce_logger);
// `attestation_prefixes`: None (the default set) or a sequence of str.
std::string author_federation_consent(const std::string& peer_key_id,
                                      PyObject* attestation_prefixes, bool analyze);

}  // namespace fenra::py::server_module
