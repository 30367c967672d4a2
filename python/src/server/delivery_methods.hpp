#pragma once

// The module functions of federation delivery for an embedding host (bindings in
// bindings/server_module.toml). Delivery acts on the process's current edge, the one
// init_edge_runtime built last (or the served node's own).

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/server/federation_delivery.hpp"

namespace fenra::py::server_module {

// The lock is released for the start.
std::uint64_t start_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                        bool announce_logger,
                                        const std::optional<std::uint32_t>& worker_threads);
std::uint64_t reprime_federation_delivery(const std::optional<std::uint32_t>& cadence_seconds,
                                          bool announce_logger);
// `attestation_prefixes`: None (the default set) or a sequence of str.
std::string author_federation_consent(const std::string& peer_key_id,
                                      PyObject* attestation_prefixes, bool analyze);

}  // namespace fenra::py::server_module
