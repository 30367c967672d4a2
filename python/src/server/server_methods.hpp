#pragma once

// The node server's module functions of fenra_server._native (the bodies the generated
// wrappers of bindings/server_module.toml call) and the registration of their table.

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/frame_server.hpp"
#include "fenra/server/logging.hpp"

namespace fenra::py::server_module {

void main();
void serve_with_python_adapter(PyObject* adapter, const std::optional<std::string>& home,
                               const std::optional<std::string>& key_id,
                               const std::optional<std::uint32_t>& worker_threads);
server::logging::TracingVerdict init_tracing(const std::optional<std::string>& log_dir,
                                             const std::optional<std::string>& filter);
std::string compose_status();
bool shutdown_node(double timeout_secs);
std::optional<std::string> first_run_claim_pin();

// Adds the functions to `module` in table order.
int register_server_functions(PyObject* module);

}  // namespace fenra::py::server_module
