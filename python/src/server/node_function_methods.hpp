#pragma once

// The in-process node functions of fenra_server._native: signing and verifying files, the
// legacy trace import, federation delivery, the node's local self-name and bearer resolution.
// Bodies of the generated wrappers of bindings/server_module.toml.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/frame_scrub.hpp"
#include "binding/frame_server.hpp"
#include "fenra/server/node_functions.hpp"

namespace fenra::py::server_module {

// Logs into the default home's logs directory, then imports to completion.
void import_traces(const std::string& dump_dir);
std::string sign_object(const std::string& path, const std::string& label);
bool verify_object(const std::string& path, const std::string& signature_json);
std::string node_identity();
// None, or {"wa_id", "name", "role", "scopes", "actor"}; the check runs with the lock released.
PyObject* resolve_bearer(const std::string& token);
// The operator view as JSON text; `sla_seconds` None or an unsigned integer. A `now` that is not
// RFC 3339 raises ValueError before any engine lookup; the composition runs with the lock
// released.
std::string node_state(const std::optional<std::string>& self_key_id,
                       const std::optional<std::string>& root_key_id,
                       const std::optional<std::string>& now, PyObject* sla_seconds);

}  // namespace fenra::py::server_module
